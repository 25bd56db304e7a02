// Writer-side helpers of the sorted table for code that takes a table apart
// or keeps something derived from a table's elements.
#pragma once

namespace vantl {

// Retires an element array taken out of a table (a removed record's lists):
// it is freed once every reader has left it.
void retireTableArray(void *elems);

// Called by table_add before the element is stored (a new one or an
// overwrite, `added` true) and by table_del after the element with that key
// is gone (`added` false); `element` starts with the key words.
using TableWatcher = void (*)(const void *element, bool added);
// Registers the watcher of a table (a few tables have one).
void watchTable(const sorted_table *table, TableWatcher watcher);

struct TableDerived;
// From now on every root of `table` carries what `derived` builds from it
// (a list created by table_init keeps it through all its changes).
void deriveTable(sorted_table *table, const TableDerived *derived);

} // namespace vantl
