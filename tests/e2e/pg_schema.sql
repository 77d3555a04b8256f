-- The database the PostgreSQL end-to-end tests and benchmarks serve: schema
-- "api" with functions, procedures, tables and DML validation functions.
-- Safe to load again: everything is dropped and created afresh.
\set ON_ERROR_STOP on
set client_min_messages = warning;
drop schema if exists api cascade;
create schema api;
set search_path to api;

create table notes(id serial primary key, note text not null, created timestamptz not null default now());

-- Routines ---------------------------------------------------------------

create function hello(name text default 'world') returns json language sql as
  $$ select json_build_object('hello', name) $$;

create function add(a integer, b integer) returns integer language sql as $$ select a + b $$;

create function sum_all(a integer, variadic rest integer[]) returns integer language sql as
  $$ select a + coalesce((select sum(x) from unnest(rest) x), 0)::integer $$;

-- The benchmark's routine: a small JSON answer.
create function echo(x text) returns json language sql as $$ select json_build_object('x', x) $$;

create function request_info() returns json language sql as
  $$ select json_build_object('method', current_setting('request.method'),
                              'path', current_setting('request.path'),
                              'headers', current_setting('request.headers')::json) $$;

create function html_page() returns text language plpgsql as $$
begin
  perform set_config('response.headers',
    '[{"Content-Type":"text/html; charset=utf-8"},{"Set-Cookie":"a=1"},{"Set-Cookie":"b=2"}]', true);
  perform set_config('response.status', '201', true);
  return '<p>hi</p>';
end $$;

create function bad_status() returns text language plpgsql as $$
begin
  insert into api.notes(note) values ('bad_status');
  perform set_config('response.status', 'abc', true);
  return 'x';
end $$;

create function user_error() returns text language plpgsql as $$
begin
  insert into api.notes(note) values ('user_error');
  raise exception using errcode = 'PELK1', message = 'custom failure', hint = 'custom hint', detail = 'custom detail';
end $$;

create function plain_error() returns text language plpgsql as $$ begin raise exception 'boom'; end $$;

create procedure add_note(note text) language sql as $$ insert into api.notes(note) values (note) $$;

create function uploaded() returns json language plpgsql as $$
begin
  return (select coalesce(json_agg(json_build_object('name', name, 'file_name', file_name, 'mime', file_mime,
                                                     'size', length(file_content)) order by name), '[]'::json)
          from pg_temp.pelk_files);
end $$;

create function blob_size(data bytea) returns integer language sql as $$ select length(data) $$;

create function single_text(body text) returns text language sql as $$ select 'got:' || body $$;

create function big_numbers() returns jsonb language sql as
  $$ select '{"big": 9007199254740993, "exact": 0.10000000000000000001}'::jsonb $$;

create function exact_numeric() returns numeric language sql as $$ select 12345678901234567890.123456789 $$;

create function nothing() returns text language sql as $$ select null::text $$;

create function when_now() returns timestamptz language sql as $$ select '2024-01-02 03:04:05.5+00'::timestamptz $$;

create function big_text(n integer) returns text language sql as $$ select repeat('x', n) $$;

-- Sets headers of its own, a CORS one among them, as a routine may.
create function cors_probe(n integer) returns json language plpgsql as $$
begin
  perform set_config('response.headers', '[{"X-Total-Count":"7"},{"Access-Control-Allow-Origin":"*"}]', true);
  return json_build_object('n', n);
end $$;

create function nap(s float8) returns integer language sql as $$ select pg_sleep(s); select 1 $$;

-- A select that computes for a long while before its first row.
create view slow_rows as select 1 as id from pg_sleep(20);

-- Not callable over RPC; its presence must not stop the catalogue load.
create aggregate total(integer) (sfunc = int4pl, stype = integer);

-- Tables ---------------------------------------------------------------

create table items(id integer primary key, name text not null, price numeric, tags text[], meta jsonb);
insert into items values
  (1, 'one', 1.50, '{a,b}', '{"k": 12345678901234567890}'),
  (2, 'two', 2.25, '{}', null),
  (3, 'three', null, null, '[1]');

create table amounts(id bigint primary key, amount numeric(30,10), ratio float8, doc jsonb);

-- Leaves its response values in the session, not the transaction, as a
-- routine may; they must not reach the next call on the same connection.
create function session_cookie() returns text language plpgsql as $$
begin
  perform set_config('response.headers', '[{"Set-Cookie":"sid=secret-session"}]', false);
  perform set_config('response.status', '202', false);
  return 'set';
end $$;

create table nokey(v integer);
insert into nokey values (1), (2);

create table guarded(id integer primary key, who text);
create table locked(id integer primary key);
create table loud(id integer primary key);
insert into guarded values (1, 'seed');

-- The caller's verified token claims, as the gateway stores them ('' without a token).
create function jwt_claims() returns json language sql as
  $$ select nullif(current_setting('request.jwt.claims', true), '')::json $$;
create table claimed(id integer primary key, note text);
insert into claimed values (1, 'for clerks');

-- DML validation: the operation name is the one argument.
create function allow_read(op text) returns boolean language sql as $$ select op = 'SELECT' $$;
create function allow_nothing(op text) returns boolean language sql as $$ select null::boolean $$;
create function allow_clerks(op text) returns boolean language sql as
  $$ select coalesce(nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'role' = 'clerk', false) $$;
create function refuse_loudly(op text) returns boolean language plpgsql as $$
begin
  raise exception using errcode = 'PELK7', message = 'operation ' || op || ' refused', hint = 'ask the owner';
end $$;

-- The DML benchmark's table: 100 rows per group.
create table bench_rows(id integer primary key, grp integer not null, name text not null, val numeric not null,
                        made timestamptz not null);
insert into bench_rows
  select i, i % 100, 'row ' || i, (i * 1.25)::numeric, timestamptz '2024-01-01 00:00:00+00' + i * interval '1 minute'
  from generate_series(1, 10000) i;
create index bench_rows_grp on bench_rows(grp);
analyze bench_rows;
