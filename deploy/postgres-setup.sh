#!/bin/sh
# Creates the role and the database of the Kelvoran service (deploy/postgres-setup.sql).
#
#   deploy/postgres-setup.sh [--password-file FILE] [psql options…]
#
# The password is the first line of FILE, or is asked for twice on the terminal; it
# reaches psql through its environment, never its command line. psql's options say
# where the server is and who connects (a superuser), e.g. on the database host:
#
#   sudo -u postgres deploy/postgres-setup.sh          (asks for the password)
#   deploy/postgres-setup.sh --password-file FILE -h db.example.org -U postgres
#
# The same password goes into each instance host's /etc/kelvoran/pgpass
# (HOST:5432:kelvoran:kelvoran:PASSWORD, mode 0600).
set -eu
here=$(cd "$(dirname "$0")" && pwd)

password=
if [ "${1:-}" = "--password-file" ]; then
  [ $# -ge 2 ] || { echo "postgres-setup.sh: --password-file needs a FILE" >&2; exit 2; }
  password=$(head -n 1 "$2")
  shift 2
elif [ -t 0 ]; then
  trap 'stty echo' EXIT INT TERM
  printf 'Password for the database role kelvoran: ' >&2
  stty -echo; read -r password; stty echo; echo >&2
  printf 'The same again: ' >&2
  stty -echo; read -r again; stty echo; echo >&2
  [ "$password" = "$again" ] || { echo "postgres-setup.sh: the two passwords differ" >&2; exit 1; }
else
  echo "postgres-setup.sh: no terminal to ask for the password on: use --password-file FILE" >&2
  exit 2
fi
if [ ${#password} -lt 12 ]; then
  echo "postgres-setup.sh: use a password of 12 characters or more" >&2
  exit 1
fi

KELVORAN_DB_PASSWORD=$password
export KELVORAN_DB_PASSWORD
exec psql -X -q -v ON_ERROR_STOP=1 "$@" -f "$here/postgres-setup.sql"
