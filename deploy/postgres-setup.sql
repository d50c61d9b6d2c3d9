-- The role and the database of the Kelvoran service, on the PostgreSQL server that
-- all its instances share. Run by deploy/postgres-setup.sh (which asks for the
-- password or reads it from a file), or by hand as a superuser:
--
--   KELVORAN_DB_PASSWORD='…' psql -X -v ON_ERROR_STOP=1 -f deploy/postgres-setup.sql
--
-- (psql 15 or newer: the password is read from the environment with \getenv, so it
-- never appears on a command line.) Running it again keeps what is there and sets the
-- password anew. The service creates and upgrades its tables itself at its first start
-- (the instances take turns on an advisory lock): nothing else to create here.
--
-- Server settings to look at (postgresql.conf, then restart):
--   max_connections: each instance keeps up to 8 connections open (--database-connections
--     N sets another number), so instances x 8 + superuser_reserved_connections (3) + room
--     for psql, backups and monitoring; the default 100 serves about 11 instances.
--   listen_addresses and pg_hba.conf: let the instances' hosts in, with a password:
--     host  kelvoran  kelvoran  10.0.0.0/24  scram-sha-256
--   password_encryption = scram-sha-256 (the default of PostgreSQL 15).
-- pgbouncer is not needed: the instances already pool their connections. Should one
-- sit in between anyway, use pool_mode = session: the service prepares its statements
-- once on each connection, which transaction pooling (before pgbouncer 1.21) breaks.

\set ON_ERROR_STOP on
\getenv password KELVORAN_DB_PASSWORD
\if :{?password}
\else
  \set password ''
\endif
SELECT length(:'password') < 12 AS unfit \gset
\if :unfit
  DO $$ BEGIN RAISE EXCEPTION 'set KELVORAN_DB_PASSWORD to the password of the role kelvoran (12 characters or more)'; END $$;
\endif

SELECT 'CREATE ROLE kelvoran LOGIN'
 WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kelvoran') \gexec
-- Stored as a SCRAM verifier; the statement itself is not logged unless
-- log_statement is 'ddl' or 'all'.
ALTER ROLE kelvoran WITH LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD :'password';

SELECT 'CREATE DATABASE kelvoran OWNER kelvoran ENCODING ''UTF8'' TEMPLATE template0'
 WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = 'kelvoran') \gexec
REVOKE ALL ON DATABASE kelvoran FROM PUBLIC;
GRANT CONNECT, TEMPORARY ON DATABASE kelvoran TO kelvoran;

\echo 'The role kelvoran and the database kelvoran are ready.'
\echo 'The instances use: --database postgresql://kelvoran@HOST:5432/kelvoran'
