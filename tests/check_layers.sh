#!/usr/bin/env bash
# The source tree's floors, checked on the include lines of src/:
#   runtime, tables, path  the floor: include only each other (and the .def
#                          row lists every module contributes)
#   policy, switching, tunnels
#                          features: include only the floor and their own
#                          folder, never forward/, control/ or another feature
#   forward                the order of steps: includes the floor and features
#   control                the command channel, reporter and console: never forward/
# Usage: check_layers.sh SRC_DIR
set -euo pipefail
src=$1
floor="runtime tables path"
features="policy switching tunnels"
status=0

allowed() { # folder, included folder
  local from=$1 to=$2 f
  [ "$to" = vantl ] && return 0 # the public headers
  for f in $floor; do [ "$to" = "$f" ] && return 0; done
  case " $floor " in *" $from "*) return 1 ;; esac
  [ "$to" = "$from" ] && return 0
  case " $features " in *" $from "*) return 1 ;; esac
  [ "$from" = control ] && [ "$to" = forward ] && return 1
  return 0
}

while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  rest=${rest#*:}
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/' <<<"$rest")
  case $target in *.def) continue ;; esac # row lists are data, not code
  from=$(sed -E "s|^$src/([^/]+)/.*|\1|" <<<"$file")
  case $target in */*) to=${target%%/*} ;; *) to=$from ;; esac
  if ! allowed "$from" "$to"; then
    echo "$file includes \"$target\": $from/ may not include $to/"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$src" --include='*.h' --include='*.cpp' --include='*.inc')

[ $status = 0 ] && echo "layers: every include of $src keeps to its floor"
exit $status
