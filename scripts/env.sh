# Sourced by the project's scripts: finds CPython 3.13 and prepares the
# project's virtual environment with the package built and installed.
# PYTHON names the interpreter to use; VENV the environment (default .venv).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${VENV:-$ROOT/.venv}

find_python() {
    if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
    local c
    for c in python3.13 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)/versions/"3.13*/bin/python3 \
             "$HOME/.pyenv/versions/"3.13*/bin/python3 /usr/bin/python3.13 /usr/local/bin/python3.13; do
        if command -v "$c" >/dev/null 2>&1 || [ -x "$c" ]; then
            if "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
                echo "$c"; return
            fi
        fi
    done
    echo "error: CPython 3.13 not found; set PYTHON=/path/to/python3.13" >&2
    return 1
}

# Creates the environment if needed and (re)installs the package with the
# given extras; the build directory is kept, so rebuilds are incremental.
# The project's own builds treat compiler warnings as errors.
setup_env() {
    local extras=${1:-}
    if [ ! -x "$VENV/bin/python" ]; then
        "$(find_python)" -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >/dev/null
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "nanobind>=3.0,<4"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
        --config-settings=cmake.define.LSP_BRIDGE_WERROR=ON \
        ${LSP_BRIDGE_SANITIZE:+--config-settings=cmake.define.LSP_BRIDGE_SANITIZE=ON} \
        ${LSP_BRIDGE_SANITIZE:+--config-settings=build-dir=build/sanitize} \
        ${LSP_BRIDGE_SANITIZE:+--config-settings=cmake.build-type=RelWithDebInfo} \
        ${LSP_BRIDGE_PROFILE:+--config-settings=cmake.define.LSP_BRIDGE_PROFILE=ON} \
        ${LSP_BRIDGE_PROFILE:+--config-settings=build-dir=build/profile} \
        ${LSP_BRIDGE_PROFILE:+--config-settings=install.strip=false} \
        "$ROOT${extras:+[$extras]}"
}

# Installs Monaco for the playground from its lock file (npm ci) unless the
# installed tree is up to date with it. With "optional", a machine without
# npm is let pass: the playground's browser tests then skip.
setup_playground() {
    local dir=$ROOT/playground
    local installed=$dir/node_modules/.package-lock.json
    if [ -f "$installed" ] && [ ! "$dir/package-lock.json" -nt "$installed" ]; then
        return 0
    fi
    if ! command -v npm >/dev/null 2>&1; then
        [ "${1:-}" = optional ] && return 0
        echo "error: npm not found; install Node.js and npm (Debian: apt-get install npm)" >&2
        return 1
    fi
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}
