#!/usr/bin/env bash
# Type-checks the bridge's declarations, the typed example page, the declarations' own cases and
# the demo page's script with the TypeScript compiler pinned in sdk/package-lock.json.
set -euo pipefail
root=$1
tsc=$root/sdk/node_modules/typescript/bin/tsc
if ! command -v node >/dev/null 2>&1; then
  echo "sdk type check: node is not installed; scripts/install-deps installs it" >&2
  exit 1
fi
if [ ! -f "$tsc" ]; then
  echo "sdk type check: the TypeScript compiler is missing ($tsc);" \
       "scripts/install-deps installs the pinned version into sdk/node_modules" >&2
  exit 1
fi
node "$tsc" --version
node "$tsc" -p "$root/sdk/tsconfig.json" --strict --noEmit --pretty false
echo "sdk type check: no errors"
