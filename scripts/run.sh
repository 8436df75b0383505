#!/usr/bin/env bash
# Sets up, builds and starts vexa-mcp on its default data directory
# (or VEXA_DATA_DIR when set). Speaks JSON-RPC on stdin/stdout.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh" >&2
"$here/scripts/build.sh" >&2
exec "$here/build/bin/vexa-mcp"
