#!/bin/sh
# On the machine, as root, before any module: run by setup.yml (script, which
# needs no Python there) with the longest wait for a package lock, in seconds.
# Prints MENDED when it changed something; fails with the reason.
export DEBIAN_FRONTEND=noninteractive
lock_wait=$1
deadline=$(( $(date +%s) + lock_wait ))
# Runs a dpkg or apt command; while another job holds the package lock, waits
# and tries again, until the deadline.
unlocked() {
  while :; do
    if out=$("$@" 2>&1); then printf '%s\n' "$out"; return 0; fi
    case $out in
      *lock*) ;;
      *) printf '%s: %s\n' "$*" "$out" >&2; exit 1 ;;
    esac
    if [ "$(date +%s)" -ge "$deadline" ]; then
      # In Ansible's language: the run's output tells it in the teacher's.
      printf 'The package lock is held by another job for over %s s: %s\n' "$lock_wait" "$out" >&2
      exit 1
    fi
    sleep 2
  done
}
# An install cut short (the machine switched off): finished first, since
# apt refuses everything until it is.
done=$(unlocked dpkg --configure -a) || exit 1
[ -z "$done" ] || echo MENDED
if [ -n "$(dpkg --audit)" ]; then
  unlocked apt-get -q -y -f install >/dev/null && echo MENDED
fi
if ! python3 -c 'import apt' 2>/dev/null; then
  unlocked apt-get -q update >/dev/null
  unlocked apt-get -q -y --no-install-recommends install python3 python3-apt >/dev/null
  echo MENDED
fi
