#!/usr/bin/env bash
# The local users that the tests log in as, made once before the tests run and removed
# again by CI before each run. Test programs never make or remove users themselves: they
# run in parallel, and two of them making the same user at once left a home folder that
# belonged to another uid (Dropbear then refuses every key for that user).
#
#   bash scripts/test-users.sh make     makes missing users, repairs leftovers, sets passwords
#   bash scripts/test-users.sh remove   removes the users and their home folders
#   bash scripts/test-users.sh check    exit status 0 when every user is there and fits
#
# Making and repairing needs root; as another user `make` only checks and says what is
# missing. Every action holds one machine-wide lock, so parallel runs do not race.
set -euo pipefail

# name:password:login shell
users=(
  "velmoratest:Velmora-test-pass-42:/bin/sh"
  "velmorae2e:Pw-velmora-7341:/bin/bash"
)

lock_file=/run/lock/velmora-test-users.lock
[ -d /run/lock ] && [ -w /run/lock ] || lock_file=/tmp/velmora-test-users.lock

home_of() { getent passwd "$1" | cut -d: -f6; }

# Prints what does not fit for one user; nothing when it fits.
problems() {
  local name=$1 home uid
  if ! getent passwd "$name" >/dev/null; then
    echo "$name: no such user"
    return
  fi
  home=$(home_of "$name")
  uid=$(id -u "$name")
  if [ -z "$home" ] || [ ! -d "$home" ]; then
    echo "$name: home folder ${home:-(none)} missing"
  elif [ "$(stat -c %u "$home")" != "$uid" ]; then
    echo "$name: home folder $home belongs to uid $(stat -c %u "$home"), not $uid"
  fi
}

make_one() {
  local name=$1 password=$2 shell=$3 home uid gid
  if ! getent passwd "$name" >/dev/null; then
    useradd -m -s "$shell" "$name"
  fi
  home=$(home_of "$name")
  uid=$(id -u "$name")
  gid=$(id -g "$name")
  if [ ! -d "$home" ]; then
    mkdir -p "$home"
    cp -a /etc/skel/. "$home"/ 2>/dev/null || true
    chown -R "$uid:$gid" "$home"
    chmod 0755 "$home"
  elif [ "$(stat -c %u "$home")" != "$uid" ]; then
    # A leftover of an earlier user of that name (removed without -r and made again with
    # another uid): everything in it goes to the user as it is now.
    echo "test users: $home belonged to uid $(stat -c %u "$home"); given to $name ($uid)" >&2
    chown -R "$uid:$gid" "$home"
  fi
  printf '%s:%s\n' "$name" "$password" | chpasswd
}

remove_one() {
  local name=$1 home
  if getent passwd "$name" >/dev/null; then
    home=$(home_of "$name")
    # -f: a shell a test left behind under that user does not stop the removal.
    userdel -r "$name" 2>/dev/null || userdel -f -r "$name" 2>/dev/null || userdel -f "$name"
    [ -n "$home" ] && [ "$home" != / ] && rm -rf -- "$home"
  fi
  # A home folder left without its user would be handed to the next user of that name.
  rm -rf -- "/home/$name" "/var/mail/$name" "/var/spool/mail/$name"
}

action=${1:-make}
exec 9>>"$lock_file"
flock 9

status=0
case "$action" in
  make)
    if [ "$(id -u)" != 0 ]; then
      for entry in "${users[@]}"; do
        p=$(problems "${entry%%:*}")
        [ -n "$p" ] && { echo "$p" >&2; status=1; }
      done
      ((status == 0)) || echo "test users: run 'sudo bash scripts/test-users.sh make' once" >&2
      exit $status
    fi
    for entry in "${users[@]}"; do
      IFS=: read -r name password shell <<<"$entry"
      make_one "$name" "$password" "$shell"
      p=$(problems "$name")
      [ -n "$p" ] && { echo "test users: $p" >&2; status=1; }
    done
    ;;
  remove)
    for entry in "${users[@]}"; do remove_one "${entry%%:*}"; done
    ;;
  check)
    for entry in "${users[@]}"; do
      p=$(problems "${entry%%:*}")
      [ -n "$p" ] && { echo "$p" >&2; status=1; }
    done
    ;;
  *)
    echo "usage: $0 make|remove|check" >&2
    exit 2
    ;;
esac
exit $status
