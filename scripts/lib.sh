# Shared by the scripts in this folder (sourced, never run): the Debian
# packages orvel needs, a virtual environment, and the build of orvel into it.
# Every step says what it does, so that a build is never silent.

# What a fresh Debian machine needs to build orvel and run its tests.
ORVEL_DEBIAN_PACKAGES=(libldap-dev libgnutls28-dev slapd ldap-utils libsasl2-dev libsasl2-modules sasl2-bin openssl pkg-config g++ strace libkrb5-dev)
# The Active Directory and Kerberos test servers (orvel.testing): their tests
# are skipped where these are missing.
ORVEL_DIRECTORY_PACKAGES=(samba samba-ad-dc samba-ad-provision krb5-user winbind smbclient libsasl2-modules-gssapi-mit krb5-kdc krb5-admin-server)

say() {
    printf '==> %s\n' "$*"
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# need_debian PACKAGE...: installs those that are missing.
need_debian() {
    local need=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
    done
    [ ${#need[@]} -eq 0 ] && return 0
    say "installing Debian packages: ${need[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}

# build_tools_into VENV [PACKAGE...]: makes VENV if needed and installs the
# build tools that pyproject.toml names into it, and the packages given.
build_tools_into() {
    local venv=$1
    shift
    local python=${PYTHON:-python3}
    if [ ! -x "$venv/bin/python" ]; then
        say "creating the virtual environment $venv"
        "$python" -m venv "$venv"
    fi
    local requires
    mapfile -t requires < <("$venv/bin/python" - <<'PY'
import re
text = open("pyproject.toml", encoding="utf-8").read()
block = re.search(r"^\[build-system\].*?^requires\s*=\s*\[(.*?)\]", text, re.M | re.S).group(1)
print("\n".join(re.findall(r'"([^"]+)"', block)))
PY
    )
    say "installing the build tools into $venv: ${requires[*]}${*:+ $*}"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q "${requires[@]}" "$@"
}

# build_into VENV [CONFIG...]: makes VENV if needed, installs the build tools
# that pyproject.toml names, then builds orvel with its test extra (the
# extras ORVEL_EXTRAS names, "test" by default) into it.
# CONFIG arguments go to pip (e.g. -C build-dir=...). The compiler's steps are
# shown as they run; the whole output is kept in build/setup.log.
build_into() {
    local venv=$1
    shift
    build_tools_into "$venv"
    mkdir -p build
    local log=build/setup.log
    say "building orvel and its ${ORVEL_EXTRAS:-test} extra into $venv (CMake; compile steps follow, full output in $log)"
    if ! "$venv/bin/python" -m pip install -v --no-build-isolation ${ORVEL_PIP_FLAGS:-} "$@" ".[${ORVEL_EXTRAS:-test}]" 2>&1 |
        tee "$log" | grep --line-buffered -E '^\s*\[[0-9]+/[0-9]+\] ' | sed -u -E 's/^\s*/    /; s/ -o [^ ]+//; s/(Building CXX object [^ ]+).*/\1/'; then
        echo "the build failed; the end of $log:" >&2
        tail -n 40 "$log" >&2
        return 1
    fi
    say "orvel is installed in $venv"
}

# test_workers: how many pytest-xdist workers the suite runs in. Each has its
# own throwaway servers and spends much of its time waiting for them, so a
# machine with few cores gets a couple more workers than cores; past 16 the
# servers' start-up outweighs what more workers gain. ORVEL_TEST_WORKERS sets
# the number (0: one process, no workers).
test_workers() {
    if [ -n "${ORVEL_TEST_WORKERS:-}" ]; then
        echo "$ORVEL_TEST_WORKERS"
        return
    fi
    local cores
    cores=$(nproc)
    if [ "$cores" -lt 4 ]; then
        echo 4
    elif [ "$cores" -gt 16 ]; then
        echo 16
    else
        echo "$cores"
    fi
}
