#!/bin/sh
# A database moves between Windows and Linux workstations unchanged: the one
# qv_regis.dll creates under Wine is byte for byte the one the Linux library
# creates in the same directory, and each side reads what the other
# registered; a rebuild on either is refused while the other has the file
# open.
#   cross_os.sh WINE_RUN DB_CROSS_EXE QVADMIN WORK
set -eu
wine_run=$1 db_cross=$2 qvadmin=$3 work=$4
rm -rf "$work" && mkdir -p "$work/db"
db="$work/db"
windows_path() { printf 'Z:%s' "$1" | tr '/' '\\'; }
windb=$(windows_path "$db")

fail() { echo "cross_os: $*" >&2; exit 1; }

"$wine_run" "$db_cross" create "$windb" || fail "the DLL could not create $db"
cp "$db/QV_NWLIC.IDB" "$work/windows.idb"
rm -rf "$db" && mkdir -p "$db"
"$qvadmin" --db "$db" create --entries 100 >/dev/null || fail "qvadmin could not create $db"
cmp "$work/windows.idb" "$db/QV_NWLIC.IDB" ||
  fail "the databases created on Windows and on Linux differ"

"$qvadmin" --db "$db" installs register PC-LINUX >/dev/null || fail "Linux registration"
"$wine_run" "$db_cross" register "$windb" PC-WINDOWS || fail "Windows registration"
"$wine_run" "$db_cross" expect "$windb" PC-LINUX PC-WINDOWS || fail "Windows does not read both"
"$qvadmin" --db "$db" check >/dev/null || fail "qvadmin check after both registrations"
names=$("$qvadmin" --db "$db" installs list | grep -c -E 'PC-(LINUX|WINDOWS)') || true
[ "$names" = 2 ] || fail "Linux lists $names of the two workstations"

# The other system has the database open: a rebuild is refused, and the file
# stays as it was.  FLAG appears once the holder holds, and ends it when
# removed.
await() {  # await FILE: waits up to 30 s for FILE to appear
  for _ in $(seq 300); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}
cp "$db/QV_NWLIC.IDB" "$work/before.idb"

"$wine_run" "$db_cross" hold "$windb" "$(windows_path "$work/held-win")" &
holder=$!
await "$work/held-win" || fail "the Windows holder did not start"
if "$qvadmin" --db "$db" extend 10 >/dev/null 2>&1; then
  fail "Linux rebuilt the database while Windows had it open"
fi
rm -f "$work/held-win"
wait "$holder" || fail "the Windows holder"
cmp -s "$work/before.idb" "$db/QV_NWLIC.IDB" || fail "the refused rebuild changed the file"

# The Linux side holds the file as the Linux library does: a shared open
# file description lock on the open mark, one byte at 2^33.
python3 - "$db/QV_NWLIC.IDB" "$work/held-linux" <<'PY' &
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
# struct flock: l_type, l_whence, (pad), l_start, l_len, l_pid, (pad)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hh4xqqi4x", fcntl.F_RDLCK, 0, 2**33, 1, 0))
open(sys.argv[2], "w").close()
while os.path.exists(sys.argv[2]):
    time.sleep(0.05)
PY
holder=$!
await "$work/held-linux" || fail "the Linux holder did not start"
if "$wine_run" "$db_cross" extend "$windb" 10 >/dev/null 2>&1; then
  fail "Windows rebuilt the database while Linux had it open"
fi
rm -f "$work/held-linux"
wait "$holder" || fail "the Linux holder"
cmp -s "$work/before.idb" "$db/QV_NWLIC.IDB" || fail "the refused rebuild changed the file"

"$wine_run" "$db_cross" extend "$windb" 10 || fail "Windows could not rebuild the database alone"
"$qvadmin" --db "$db" extend 10 >/dev/null || fail "Linux could not rebuild the database alone"
"$wine_run" "$db_cross" expect "$windb" PC-LINUX PC-WINDOWS || fail "Windows after the rebuilds"
"$qvadmin" --db "$db" check >/dev/null || fail "qvadmin check after the rebuilds"
echo "cross_os: one database, created and changed on both, read by both, rebuilt by each alone"
