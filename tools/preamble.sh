# Sourced by the scripts under tools/: strict mode, the repository root as the working
# directory, the project's virtual environment first on PATH, and `stage`, which prints each
# step with the time since the outermost script started (nested scripts share that clock).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
VPY=$root/.venv/bin/python
export PATH=$root/.venv/bin:$PATH
export RIVEZOR_CLOCK_START=${RIVEZOR_CLOCK_START:-$(date +%s)}

stage() {
  local elapsed=$(($(date +%s) - RIVEZOR_CLOCK_START))
  printf '== [%d:%02d] %s\n' $((elapsed / 60)) $((elapsed % 60)) "$*"
}
