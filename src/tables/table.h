// Writer-side helpers of the sorted table for code that takes a table apart.
#pragma once

namespace vantl {

// Retires an element array taken out of a table (a removed record's lists):
// it is freed once every reader has left it.
void retireTableArray(void *elems);

} // namespace vantl
