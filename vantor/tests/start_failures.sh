#!/usr/bin/env bash
# Start-up failures: each case sets up a broken environment, runs lumbra-hd with
# --quit-after-launch and expects it to refuse to start: exit status 1, no launch line, and a
# message on stderr that names the path at fault.
# Usage: start_failures.sh <case> <lumbra-hd> [options...]; exit 77 skips a case that needs root.
set -euo pipefail
case_name=$1
binary=$2
shift 2
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# Each case sets `env_args` (arguments to env), `runner` (a prefix command) and `expect` (a text
# the message must hold).
runner=()
case $case_name in
  home_on_proc)
    env_args=(LUMBRA_HOME=/proc)
    expect=/proc/Documents
    ;;
  home_is_file)
    : >"$work/file"
    env_args=(LUMBRA_HOME="$work/file")
    expect=$work/file/Documents
    ;;
  documents_is_file)
    mkdir "$work/home"
    : >"$work/home/Documents"
    env_args=(LUMBRA_HOME="$work/home")
    expect=$work/home/Documents
    ;;
  no_home_uses_password_database)
    # Another user whose password entry names a home folder that does not exist: the data root
    # must come from that entry, not from a shared folder such as /tmp.
    [[ $(id -u) -eq 0 ]] || exit 77
    command -v setpriv >/dev/null || exit 77
    home=$(getent passwd nobody | cut -d: -f6)
    [[ -n $home && ! -e $home ]] || exit 77
    env_args=(-u HOME -u LUMBRA_HOME -u XDG_DATA_HOME)
    runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    expect=$home/.local/share/lumbra-hd/Documents
    ;;
  no_home_no_password_entry)
    [[ $(id -u) -eq 0 ]] || exit 77
    command -v setpriv >/dev/null || exit 77
    uid=54321
    while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
    env_args=(-u HOME -u LUMBRA_HOME -u XDG_DATA_HOME)
    runner=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
    expect="HOME is unset and the password database has no home for user $uid"
    ;;
  fonts_nowhere)
    env_args=(LUMBRA_HOME="$work/home" LUMBRA_FONT_DIRS="$work/nowhere:$work/none")
    expect=$work/nowhere:$work/none
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

status=0
cd "$work"
env "${env_args[@]}" "${runner[@]}" "$binary" --quit-after-launch "$@" >"$work/out" 2>"$work/err" ||
  status=$?
cat "$work/out"
cat "$work/err"
[[ $status -eq 1 ]] || { echo "lumbra-hd exited with status $status, not 1" >&2; exit 1; }
! grep -q "lumbra-hd: launched" "$work/out" || { echo "lumbra-hd says it launched" >&2; exit 1; }
grep -qF -- "$expect" "$work/err" || { echo "the message does not name $expect" >&2; exit 1; }
echo "refused to start"
