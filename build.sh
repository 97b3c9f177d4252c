#!/usr/bin/env bash
# Builds QV_REGIS and runs its main job, its tests or its sanitizer tests.
#   ./build.sh demo [DIR]   build everything, then run `qvadmin demo` in DIR
#   ./build.sh test         build everything, then run every test (the Windows DLL's
#                           under Wine too)
#   ./build.sh sanitize     the same tests in an address + undefined build
#   ./build.sh build        build only (build/)
#   ./build.sh fuzz [SECS]  build the fuzzers (clang, libFuzzer, address + undefined) in
#                           build-fuzz/ and run each for SECS seconds (default 60)
#   ./build.sh windows      only the Windows part: qv_regis.dll for 64- and 32-bit
#                           Windows (mingw-w64) in build-win64/ and build-win32/, and
#                           its tests under Wine
# Installs the Debian packages it needs when they are missing (run as root).
set -euo pipefail
cd "$(dirname "$0")"

packages=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
          libbenchmark-dev libncurses-dev libcli11-dev nlohmann-json3-dev tmux attr
          samba python3-impacket libsqlite3-dev libcsv-dev bash-completion
          clang libclang-rt-14-dev)

# The Windows build: the cross compilers, Wine for 64- and 32-bit programs
# (the 32-bit one from the i386 architecture) and a private X server for the
# dialog tests.
windows_packages=(mingw-w64 wine wine64 wine32:i386 xvfb xauth)

install_missing() {  # install_missing PACKAGE...: apt-get installs those not installed
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    if [[ " ${missing[*]}" == *":i386"* ]]; then
      dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    fi
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

ensure_packages() { install_missing "${packages[@]}"; }
ensure_windows_packages() { install_missing "${windows_packages[@]}"; }

jobs=$(nproc 2>/dev/null || echo 2)

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # run_tests DIR
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600
}

# The DLL for 64- and 32-bit Windows and its tests under Wine, after a Linux
# build in build/ (the test of a database shared by both systems runs its
# qvadmin).
windows_tests() {
  local arch dir
  for arch in x86_64:win64 i686:win32; do
    dir=build-${arch#*:}
    build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -Wno-dev \
      -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-${arch%:*}.cmake" -DQV_LINUX_BUILD_DIR="$PWD/build"
    run_tests "$dir"
  done
}

cmd=${1:-test}
case "$cmd" in
  demo)
    ensure_packages
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    dir=${2:-$(mktemp -d /tmp/qv-demo.XXXXXX)}
    ./build/tools/qvadmin/qvadmin demo "$dir"
    # Then a workstation setup of that database, unattended from an answers file:
    # the registration dialog, the registration itself and the reboot question.
    answers="$dir/answers.ini"
    printf '[500]\n1001=PC-SETUP\n1002="Room 12, J. Smith"\n1006=1\n1008=1\nbutton=101\n[200]\nbutton=102\n' \
      > "$answers"
    echo
    echo "Workstation setup of $dir, answered from $answers:"
    ./build/tools/qvsetup/qvsetup --answers "$answers" --settings "$dir/workstation.ini" "$dir"
    echo
    ./build/tools/qvadmin/qvadmin --db "$dir" installs list
    ;;
  test)
    ensure_packages
    ensure_windows_packages
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests build
    windows_tests
    ;;
  sanitize)
    ensure_packages
    build build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      run_tests build-asan
    ;;
  build)
    ensure_packages
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ;;
  fuzz)
    ensure_packages
    seconds=${2:-60}
    dir=build-fuzz
    targets=(db_exports_fuzz ini_fuzz answers_fuzz)
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_SANITIZE=ON \
      -DQV_FUZZ_LIBFUZZER=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}" fuzz_corpus
    declare -A max_len=([db_exports_fuzz]=65536 [ini_fuzz]=4096 [answers_fuzz]=8192)
    # Each fuzzer runs in parallel with the others, from the seeds the library
    # made and the saved crash inputs of faults already fixed (those under
    # crashes/<target>/open/ would stop it at once); what it finds new stays
    # in $dir/fuzz/found/<target>, a crash in $dir/fuzz/artifacts/<target>/.
    # QV_FUZZ_KNOWN=... in the environment leaves known faults aside.
    pids=()
    for t in "${targets[@]}"; do
      mkdir -p "$dir/fuzz/found/$t" "$dir/fuzz/artifacts/$t"
      rm -rf "$dir/fuzz/fixed/$t" && mkdir -p "$dir/fuzz/fixed/$t"
      find "fuzz/crashes/$t" -maxdepth 1 -type f ! -name '.*' -exec cp {} "$dir/fuzz/fixed/$t/" \;
      "$dir/fuzz/$t" -max_total_time="$seconds" -max_len="${max_len[$t]}" -print_final_stats=1 \
        -artifact_prefix="$dir/fuzz/artifacts/$t/" "$dir/fuzz/found/$t" \
        "$dir/fuzz/corpus/$t" "$dir/fuzz/fixed/$t" >"$dir/fuzz/$t.log" 2>&1 &
      pids+=($!)
    done
    failed=0
    for i in "${!targets[@]}"; do
      t=${targets[$i]}
      if wait "${pids[$i]}"; then
        echo "$t: $(grep -E '^#[0-9]+' "$dir/fuzz/$t.log" | tail -1)"
      else
        failed=1
        echo "$t: FAILED, see $dir/fuzz/$t.log and $dir/fuzz/artifacts/$t/" >&2
        grep -E '==qv-fuzz==|ERROR: |SUMMARY: ' "$dir/fuzz/$t.log" | head -5 >&2
      fi
    done
    exit "$failed"
    ;;
  windows)
    ensure_packages
    ensure_windows_packages
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    windows_tests
    ;;
  *)
    echo "usage: $0 demo [DIR] | test | sanitize | build | fuzz [SECONDS] | windows" >&2
    exit 2
    ;;
esac
