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

# One line on standard error about a setup step, when SETUP_PROGRESS names
# the command (each script sets it to its name; standard output stays the
# command's own, so pytest's output is unchanged).
say() {
    if [ -n "${SETUP_PROGRESS:-}" ]; then echo "$SETUP_PROGRESS: $*" >&2; fi
}

# A hash of what the installed package is built from: the sources and build
# files, the environment's interpreter and the build options (this file's
# and the environment's).
build_stamp() {
    {
        (cd "$ROOT" && find src python pyproject.toml CMakeLists.txt scripts/env.sh -type f \
            ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
        cat "$VENV/pyvenv.cfg"
        stat -L -c '%s %Y' "$VENV/bin/python"
        echo "sanitize=${LSP_BRIDGE_SANITIZE:-} profile=${LSP_BRIDGE_PROFILE:-}"
    } | sha256sum | cut -d' ' -f1
}

# Creates the environment if needed and (re)installs the package with the
# given extras, unless it was installed with them from the same sources
# (the stamp in $VENV/.lsp-bridge-build: the build stamp, then the extras
# installed since). The build directory is kept, so rebuilds are incremental;
# it is the scripts' own (build/scripts, build/sanitize, build/profile), apart
# from the one a plain `pip install .` uses, so switching between the two does
# not rebuild everything. The project's own builds treat compiler warnings as
# errors.
setup_env() {
    local extras=${1:-} stamp_file=$VENV/.lsp-bridge-build stamp recorded="" installed=""
    if [ ! -x "$VENV/bin/python" ]; then
        say "creating the environment in ${VENV#"$ROOT"/}"
        "$(find_python)" -m venv "$VENV"
    fi
    stamp=$(build_stamp)
    if [ -f "$stamp_file" ]; then
        { read -r recorded; read -r installed; } <"$stamp_file" || true
    fi
    if [ "$recorded" = "$stamp" ] && [[ " $installed " == *" ${extras:-.} "* ]] \
        && compgen -G "$VENV/lib/python*/site-packages/corvane_master-*.dist-info" >/dev/null; then
        say "the package in ${VENV#"$ROOT"/} is up to date"
        return 0
    fi
    [ "$recorded" = "$stamp" ] || installed=""
    say "installing the build tools (pip, scikit-build-core, nanobind)"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >/dev/null
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "nanobind>=3.0,<4"
    local build_dir=build/scripts
    [ -z "${LSP_BRIDGE_SANITIZE:-}" ] || build_dir=build/sanitize
    [ -z "${LSP_BRIDGE_PROFILE:-}" ] || build_dir=build/profile
    say "building and installing the package${extras:+ with [$extras]} (in $build_dir; about a minute the first time)"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
        --config-settings=cmake.define.LSP_BRIDGE_WERROR=ON \
        --config-settings=build-dir="$build_dir" \
        ${LSP_BRIDGE_SANITIZE:+--config-settings=cmake.define.LSP_BRIDGE_SANITIZE=ON} \
        ${LSP_BRIDGE_SANITIZE:+--config-settings=cmake.build-type=RelWithDebInfo} \
        ${LSP_BRIDGE_PROFILE:+--config-settings=cmake.define.LSP_BRIDGE_PROFILE=ON} \
        ${LSP_BRIDGE_PROFILE:+--config-settings=install.strip=false} \
        "$ROOT${extras:+[$extras]}"
    say "installed"
    printf '%s\n%s\n' "$stamp" "${installed:+$installed }${extras:-.}" >"$stamp_file"
}

# The pytest options that run the suite in parallel worker processes, printed
# unless the arguments given to pytest choose the workers themselves. The
# number is LSP_BRIDGE_TEST_WORKERS, or one per core as far as the memory
# available now holds LSP_BRIDGE_TEST_WORKER_MB for each (a worker with its children:
# Jedi's helper process, the processes tests start): a machine short of
# memory runs fewer workers rather than losing them and their tests to the
# kernel's OOM killer. Tests are handed out as workers free up (worksteal),
# since a few of them take far longer than the rest.
LSP_BRIDGE_TEST_WORKER_MB=${LSP_BRIDGE_TEST_WORKER_MB:-700}
test_workers() {
    local arg n=${LSP_BRIDGE_TEST_WORKERS:-} available
    for arg in "$@"; do
        case "$arg" in -n|-n*|--numprocesses|--numprocesses=*|no:xdist|-pno:xdist) return 0 ;; esac
    done
    if [ -z "$n" ]; then
        n=$(nproc 2>/dev/null || echo 2)
        available=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo 2>/dev/null)
        if [ -n "$available" ] && [ "$((available / LSP_BRIDGE_TEST_WORKER_MB))" -lt "$n" ]; then
            n=$((available / LSP_BRIDGE_TEST_WORKER_MB))
            [ "$n" -ge 1 ] || n=1
            echo "test workers: $n, as ${available} MB of memory are available" >&2
        fi
    fi
    [ "$n" = 0 ] || echo "--numprocesses=$n --dist=worksteal"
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
    say "installing Monaco from playground/package-lock.json (npm ci)"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}
