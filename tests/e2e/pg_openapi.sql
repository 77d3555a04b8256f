-- The schema whose API description the OpenAPI tests check: every routine
-- here answers 200 when called with its required parameters only.
-- Safe to load again: everything is dropped and created afresh.
\set ON_ERROR_STOP on
set client_min_messages = warning;
drop schema if exists docs cascade;
create schema docs;
set search_path to docs;

create table events(
  id serial primary key,
  kind text not null,
  level integer default 1,
  at timestamptz not null default '2024-05-06 07:08:09+00',
  day date,
  amount numeric(10, 2),
  ratio double precision,
  big bigint,
  ok boolean,
  payload jsonb,
  data bytea,
  tags text[]
);
comment on table events is 'Things that happened';
comment on column events.kind is 'What kind of thing';
insert into events(kind, level, day, amount, ratio, big, ok, payload, data, tags) values
  ('start', 1, '2024-05-06', 12.50, 0.25, 9007199254740993, true, '{"a": [1, 2]}', '\x00ff', '{x,y}'),
  ('stop', null, null, null, null, null, null, null, null, null);

create view recent_events as select id, kind, at from events;

create function greet(name text, greeting text default 'hello') returns text language sql as
  $$ select greeting || ', ' || name $$;
comment on function greet(text, text) is 'Greets someone';

-- Overloads: one by radius, one by sides.
create function area(r double precision) returns double precision language sql as $$ select 3.0 * r * r $$;
create function area(w integer, h integer default 1) returns integer language sql as $$ select w * h $$;

create function thumbnail(n integer default 3) returns bytea language sql as
  $$ select substring('\x0102030405060708'::bytea from 1 for n) $$;

create function store_files(tag text default null) returns json language plpgsql as $$
begin
  return (select coalesce(json_agg(json_build_object('name', name, 'size', length(file_content))), '[]'::json)
          from pg_temp.pelk_files);
end $$;

create function shout(body text) returns text language sql as $$ select upper(body) $$;

create function blob_len(data bytea) returns integer language sql as $$ select length(data) $$;

create function total(variadic xs integer[]) returns bigint language sql as $$ select sum(x) from unnest(xs) x $$;

create function flags(on_ boolean, at timestamptz default now(), day date default current_date)
  returns jsonb language sql as $$ select jsonb_build_object('on', on_, 'year', extract(year from at)::int) $$;

create function measure(x numeric, tags text[] default '{}') returns numeric language sql as $$ select x * 2 $$;

create function touched() returns timestamptz language sql as $$ select timestamptz '2024-01-02 03:04:05+00' $$;

create function ping() returns void language sql as $$ select $$;

create procedure log_event(kind text, level integer default 1) language sql as
  $$ insert into docs.events(kind, level) values (kind, level) $$;
comment on procedure log_event(text, integer) is 'Adds an event';
