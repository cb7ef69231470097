-- Both extensions, created as the load service does (twice), by a
-- superuser and by a non-superuser owning the database.
SELECT current_user AS superuser \gset
CREATE EXTENSION IF NOT EXISTS qvss;
CREATE EXTENSION IF NOT EXISTS vannet;
CREATE EXTENSION IF NOT EXISTS qvss;
CREATE EXTENSION IF NOT EXISTS vannet;
SELECT qvfmt_version FROM qvfmt_version();
SELECT vannet_version FROM vannet_version();
SET vannet.prefer_custom_text = on;
SHOW vannet.prefer_custom_text;
RESET vannet.prefer_custom_text;
SHOW vannet.prefer_custom_text;

CREATE ROLE qvfmt_owner LOGIN;
CREATE DATABASE qvfmt_owned OWNER qvfmt_owner;
\c qvfmt_owned qvfmt_owner
-- The scripts name every object by schema: a caller's search_path with a
-- look-alike json type before pg_catalog changes nothing.
CREATE SCHEMA decoy;
CREATE DOMAIN decoy.json AS text;
SET search_path = public, decoy, pg_catalog;
CREATE EXTENSION IF NOT EXISTS qvss;
CREATE EXTENSION IF NOT EXISTS vannet;
CREATE EXTENSION IF NOT EXISTS qvss;
CREATE EXTENSION IF NOT EXISTS vannet;
RESET search_path;
SELECT extname, extversion, extowner::regrole, extnamespace::regnamespace
FROM pg_extension WHERE extname IN ('qvss', 'vannet') ORDER BY 1;
SELECT castsource::regtype::text, casttarget::regtype FROM pg_cast
WHERE casttarget = 'qv_json'::regtype;
SELECT qvfmt_version FROM qvfmt_version();
SELECT vannet_version FROM vannet_version();
SELECT '{"a": [1, 2]}'::json::qv_json, '{"a": [1,2]}'::qv_jsonb;
\c regression :superuser
DROP DATABASE qvfmt_owned;
DROP ROLE qvfmt_owner;

-- What the other tests share: the driver and frame builders.
\getenv drive_lib QVFMT_DRIVE_LIB
CREATE FUNCTION qvfmt_drive(formatter regprocedure, chunks bytea[], options text[], rowtype regclass,
                            encoding text DEFAULT NULL)
RETURNS TABLE (call int, notification int, "cursor" int, badrow_len int, sqlstate text,
               message text, detail text, context text, "row" text)
AS :'drive_lib', 'qvfmt_drive' LANGUAGE C;
CREATE FUNCTION le16(v int) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT set_byte(set_byte('\x0000'::bytea, 0, v & 255), 1, (v >> 8) & 255) $$;
CREATE FUNCTION le32(v int) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT le16(v & 65535) || le16((v >> 16) & 65535) $$;
-- One record: magic, flags 0, payload length, payload.
CREATE FUNCTION frame(magic int, payload bytea) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT le16(magic) || '\x0000'::bytea || le32(length(payload)) || payload $$;
CREATE FUNCTION frame(magic int, payload text) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT frame(magic, convert_to(payload, 'UTF8')) $$;
SELECT frame(x'4A53'::int, '{}');
