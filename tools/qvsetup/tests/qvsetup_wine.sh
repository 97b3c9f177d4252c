#!/bin/sh
# qvsetup.exe under Wine: a whole workstation setup, unattended, on a
# database that qv_regis.dll created, as a Windows setup program runs it.
#   qvsetup_wine.sh WINE_RUN BIN_DIR WORK
# WINE_RUN runs a Windows program in the build's Wine prefix; BIN_DIR holds
# qvsetup.exe, qv_regis.dll and db_cross.exe; WORK is made afresh.
set -eu
wine_run=$1 bin=$2 work=$3
case $wine_run in /*) ;; *) wine_run=$PWD/$wine_run ;; esac
bin=$(cd "$bin" && pwd -P)
rm -rf "$work" && mkdir -p "$work"
work=$(cd "$work" && pwd -P)

# printf, not echo: the messages hold backslashes, which a POSIX echo may interpret.
fail() { printf 'qvsetup_wine: %s\n' "$*" >&2; exit 1; }
# The Windows path of a host path: Wine's Z: is /.
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }
upper() { printf '%s' "$1" | tr '[:lower:]' '[:upper:]'; }
# The value of KEY in [SECTION] of a settings file; nothing when missing.
ini_value() {
  tr -d '\r' <"$1" | awk -v section="$2" -v key="$3" '
    /^\[/ { inside = ($0 == "[" section "]"); next }
    inside && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }'
}
# Runs qvsetup.exe with the arguments given; its output, without the
# console's carriage returns, in $out; its exit code in $code.
qvsetup() {
  code=0
  "$wine_run" "$bin/qvsetup.exe" "$@" >"$out.crlf" 2>&1 || code=$?
  tr -d '\r' <"$out.crlf" >"$out"
}
expect_output() {
  grep -qF -- "$1" "$out" || { cat "$out" >&2; fail "qvsetup did not print: $1"; }
}
registered() {
  "$wine_run" "$bin/db_cross.exe" expect "$windb" "$@" ||
    fail "the database should hold exactly: $*"
}

# A database directory has at most 66 characters and a settings path 80: in
# a deep build tree the database and the settings files go to a directory
# of their own in TMPDIR.
base=$work
if [ $((${#base} + 5)) -gt 66 ]; then # Z:BASE\db
  base=$(mktemp -d "${TMPDIR:-/tmp}/qvsetup.XXXXXX")
  trap 'rm -rf "$base"' EXIT
  echo "qvsetup_wine: $work is too deep for a database directory; the database is in $base"
fi
db=$base/db
windb=$(winpath "$db")
[ ${#windb} -le 66 ] || fail "$windb is longer than a database directory may be (66)"
settings=$base/ws.ini
winsettings=$(winpath "$settings")
answers=$(winpath "$work/answers.ini")
out=$work/out.txt

mkdir -p "$db"
"$wine_run" "$bin/db_cross.exe" create "$windb" || fail "db_cross could not create the database in $windb"

# The whole setup: the library copied into PCSETUP and loaded from there,
# the dialog's answers in the settings file, with the database directory
# that the registration derived from the library's place.
printf '[500]\r\n1001=PC-WINE\r\n1002="Room 12"\r\n1007=1\r\nbutton=101\r\n[200]\r\nbutton=102\r\n' \
  >"$work/answers.ini"
qvsetup --answers "$answers" --settings "$winsettings" "$windb"
[ "$code" = 0 ] || { cat "$out" >&2; fail "the setup ended with $code"; }
expect_output "library:       $windb\\PCSETUP\\qv_regis.dll"
expect_output "settings file: $winsettings"
expect_output "installed:     PC-WINE"
expect_output "restart now:   no"
expect_output "remarks:       Room 12"
cmp -s "$bin/qv_regis.dll" "$db/PCSETUP/qv_regis.dll" || fail "PCSETUP does not hold qv_regis.dll"
[ -f "$settings" ] || fail "no settings file $settings"
for entry in "Registration|Owner Name|PC-WINE" "Registration|Machine Description|Room 12" \
             "Registration|Network DB Dir|$(upper "$windb")" \
             "Notifications|E-Mail to Administrator|0" "Notifications|SNMP Trap to Manager|0" \
             "Setup|Sound Card|1" "Setup|CD Rom|0" "Setup|Network|0"; do
  section=${entry%%|*} rest=${entry#*|}
  key=${rest%%|*} want=${rest#*|}
  got=$(ini_value "$settings" "$section" "$key")
  [ "$got" = "$want" ] || fail "[$section] $key is '$got', not '$want'"
done
registered PC-WINE

# Again, with the library given (it replaces the copy in PCSETUP): the
# machine is registered already, and nothing changes.
qvsetup --answers "$answers" --settings "$winsettings" --library "$(winpath "$bin")\\qv_regis.dll" "$windb"
[ "$code" = 1 ] || { cat "$out" >&2; fail "a second setup of PC-WINE ended with $code, not 1"; }
expect_output "qvsetup: PC-WINE is already registered in the database of $windb"
registered PC-WINE

# Cancelled at the dialog: nothing is registered.
printf '[500]\r\n1001=PC-CANCEL\r\nbutton=102\r\n' >"$work/answers.ini"
qvsetup --answers "$answers" --settings "$(winpath "$base/cancel.ini")" "$windb"
[ "$code" = 1 ] || { cat "$out" >&2; fail "a cancelled setup ended with $code, not 1"; }
expect_output "qvsetup: the registration was cancelled"
[ ! -e "$base/cancel.ini" ] || fail "a cancelled registration wrote its settings file"
registered PC-WINE

# A settings file named without a directory lies in the Windows directory,
# for the library that writes it and for qvsetup that reads the name back.
windir=$("$wine_run" cmd /c echo %SystemRoot% | tr -d '\r\n')
[ -n "$windir" ] || fail "Wine gives no Windows directory"
"$wine_run" cmd /c del "$windir\\qvwine.ini" >/dev/null 2>&1 || true
printf '[500]\r\n1001=PC-TWO\r\n1002=Hall\r\nbutton=101\r\n[200]\r\nbutton=102\r\n' >"$work/answers.ini"
cd "$work"
qvsetup --answers "$answers" --settings qvwine.ini "$windb"
cd - >/dev/null
[ "$code" = 0 ] || { cat "$out" >&2; fail "the setup with qvwine.ini ended with $code"; }
expect_output "settings file: $windir\\qvwine.ini"
expect_output "installed:     PC-TWO"
"$wine_run" cmd /c type "$windir\\qvwine.ini" >"$work/windir.ini" 2>&1 ||
  fail "no $windir\\qvwine.ini"
"$wine_run" cmd /c del "$windir\\qvwine.ini" >/dev/null 2>&1 || true
[ "$(ini_value "$work/windir.ini" Registration "Owner Name")" = PC-TWO ] ||
  fail "$windir\\qvwine.ini does not name PC-TWO"
[ ! -e "$work/qvwine.ini" ] || fail "a stray qvwine.ini in the current directory"
registered PC-WINE PC-TWO

echo "qvsetup_wine: the workstation setup works unattended under Wine"
