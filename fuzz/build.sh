#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) into $1, default
# build-fuzz/ at the repository root. Run one with, for example:
#   build-fuzz/config_fuzz -max_total_time=20
#
# Each target is one `fuzz_target` line below: its name, the modules under
# src/ whose sources it links (tests excluded), and extra link flags.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$ROOT/build-fuzz}
CXX=${CXX:-clang++}
mkdir -p "$OUT"

CXXFLAGS="-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -I$ROOT/src \
  -DVEXLORD_VERSION=\"devel\" \
  -DVEXLORD_DEFAULT_REMOTE_SERVER=\"https://vexlor.tarnwick.example\" \
  -DVEXLORD_STAGING_REMOTE_SERVER=\"https://vexlor-staging.tarnwick.example\" \
  -DVEXLORD_DEFAULT_CONTRACTS_URL=\"https://contracts.tarnwick.example\" \
  -DVEXLORD_TOKEN_PAGE_URL=\"https://tarnwick.example/vexlor/token\""

# Module sources are compiled once per run into $OUT/obj and shared by every
# target that lists the module (through ccache when it is installed).
CCACHE=$(command -v ccache || true)
BUILT=" "
object_of() {
  obj="$OUT/obj/$(echo "${1#"$ROOT"/}" | tr / _).o"
  case "$BUILT" in
    *" $obj "*) ;;
    *)
      mkdir -p "$OUT/obj"
      # shellcheck disable=SC2086
      $CCACHE $CXX $CXXFLAGS -c "$1" -o "$obj"
      BUILT="$BUILT$obj "
      ;;
  esac
}

# fuzz_target NAME "MODULES" "LIBS"; FUZZ_TARGETS="a_fuzz b_fuzz" builds only
# those.
fuzz_target() {
  name=$1
  modules=$2
  libs=$3
  case " ${FUZZ_TARGETS:-$name} " in *" $name "*) ;; *) return 0 ;; esac
  objects=""
  echo "building $OUT/$name"
  for m in $modules; do
    for f in "$ROOT"/src/"$m"/*.cc; do
      case "$f" in *_test.cc) continue ;; esac
      object_of "$f"
      objects="$objects $obj"
    done
  done
  # Every target links base, and base's YAML scalar rule uses RE2.
  # shellcheck disable=SC2086
  $CXX $CXXFLAGS -o "$OUT/$name" "$ROOT/fuzz/$name.cc" $objects $libs $BASE_LIBS -lpthread
}
BASE_LIBS=$(pkg-config --libs re2)

# The message formatter and its %q quoting.
fuzz_target format_fuzz "base logging" ""
fuzz_target config_fuzz "base logging config" "-lyaml-cpp $(pkg-config --libs re2)"

# Module signature check: its source and the embedded certificates only.
cmake -DCERT_DIR="$ROOT/certificates" -DOUT="$OUT/builtin_certs.cc" -P "$ROOT/src/vexlor/signature.cmake"
fuzz_target signature_fuzz "base logging" "$ROOT/src/vexlor/signature.cc $OUT/builtin_certs.cc -lcrypto"
# Payload archive unpacking: its source only.
fuzz_target extract_fuzz "base" "$ROOT/src/vexlor/extract.cc -larchive"
# Payload CVE file and stored fixed-CVE record.
fuzz_target cve_fuzz "base cve" "-lyaml-cpp"
# Payload meta file and module names (the kernel-version pattern lives in kernel/).
fuzz_target meta_fuzz "base osutil logging kernel cve payload" "-lyaml-cpp $(pkg-config --libs re2)"
# Kernel command line and client mode; kernel version, uname and build date
# parsing; kernel log record parsers.
fuzz_target cmdline_fuzz "base logging osutil kernel system" "$(pkg-config --libs re2)"
fuzz_target version_fuzz "base logging osutil kernel system" "$(pkg-config --libs re2)"
fuzz_target kmsg_fuzz "base logging osutil kernel" "$(pkg-config --libs re2)"
# Service client: answer bodies into wire records, URLs, proxy addresses
# (with the built-in CA certificates embedded as in the normal build).
cmake -DROOTS_DIR="$ROOT/src/apiclient/roots" -DOUT="$OUT/roots_data.cc" -P "$ROOT/src/apiclient/embed_roots.cmake"
fuzz_target wire_fuzz "base logging cve apiclient" \
  "$OUT/roots_data.cc -lcurl -lssl -lcrypto -lidn2 -lyaml-cpp"
# Kernel uevent datagrams (module load and unload events).
fuzz_target uevent_fuzz "base logging" "$ROOT/src/mitigation/events.cc"
# Host facts from files: /etc/environment, /proc/cpuinfo, /proc/stat,
# /etc/lsb-release, the machine id.
fuzz_target facts_fuzz "base logging osutil kernel system" "$(pkg-config --libs re2)"
# The control sockets: the socket server and both route tables, with a
# daemon double.
fuzz_target http_fuzz "base logging config osutil kernel system cve payload apiclient vexlor metrics daemon/handlers" \
  "$OUT/roots_data.cc $OUT/builtin_certs.cc -lcurl -lssl -lcrypto -lidn2 -lyaml-cpp -larchive $(pkg-config --libs re2 cpp-httplib)"
