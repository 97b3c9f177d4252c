#!/bin/sh
# A database moves between Windows and Linux workstations unchanged: the one
# qv_regis.dll creates under Wine is byte for byte the one the Linux library
# creates in the same directory, and each side reads what the other
# registered.
#   cross_os.sh WINE_RUN DB_CROSS_EXE QVADMIN WORK
set -eu
wine_run=$1 db_cross=$2 qvadmin=$3 work=$4
rm -rf "$work" && mkdir -p "$work/db"
db="$work/db"
windb="Z:$(printf '%s' "$db" | tr '/' '\\')"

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
echo "cross_os: one database, created and changed on both, read by both"
