#!/usr/bin/env bash
# docs/COMMANDS.md is what `vantl-ctl --reference` generates from the rows:
# a row changed without regenerating the reference fails here.
# Usage: check_reference.sh VANTL_CTL REFERENCE
set -euo pipefail
if ! diff -u "$2" <("$1" --reference); then
  echo "$2 differs from the rows: regenerate it with $1 --reference > $2"
  exit 1
fi
echo "reference: $2 agrees with the rows"
