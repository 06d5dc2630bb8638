# Shared by the scripts: moves to the top of the tree and offers need_packages.

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit

# Installs those of the Debian packages that are missing.
need_packages() {
    local package missing=() as_root=()
    if ! command -v dpkg-query >/dev/null; then
        echo "Not a Debian system: make sure that you have the likes of: $*" >&2
        return
    fi
    for package in "$@"; do
        [[ $(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) == installed* ]] ||
            missing+=("$package")
    done
    ((${#missing[@]} > 0)) || return 0

    echo "Installing ${missing[*]}"
    ((EUID == 0)) || as_root=(sudo)
    "${as_root[@]}" apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"
}

# What the "test" preset needs to build. GCC runs the link-time optimisation's jobs through make,
# and without it runs them one after another, with a warning.
need_build_packages() {
    need_packages g++ make cmake ninja-build libssl-dev libgtest-dev libgmock-dev \
        libbenchmark-dev softhsm2 "$@"
}
