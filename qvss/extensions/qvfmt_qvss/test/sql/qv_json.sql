-- qv_json: compact re-emission by the lenient parser.
SELECT E'{ "b" : 1,\n  "a" : [ 1.50E+3, true, null, "x y" ], "b": {} }'::qv_json;
SELECT '"\u0022 \" \/ \n \u00e9 \ud83d\ude00 \ud800\udc00"'::qv_json;
-- Ill-formed escapes are kept with an escaped backslash, behind the prefix.
SELECT t.input, t.input::qv_json, t.input::qv_json::text::json->>0 AS value
FROM (VALUES ('["\ud800x"]'), ('["\udc00"]'), ('["\ud800\ud800\udc00"]'), ('["\u0000"]'),
             ('["a\ud800"]'), ('["\ud800\n"]')) t(input);
SET qvss.json_preserve_ill_formed_prefix = 'ILL:';
SELECT '["\ud800x"]'::qv_json;
SET qvss.json_preserve_ill_formed_prefix = 'a"b';
SELECT '["\ud800x"]'::qv_json, '["\ud800x"]'::qv_json::text::json->>0;
RESET qvss.json_preserve_ill_formed_prefix;
-- Syntax errors: detail and context line.
SELECT '"a\xb"'::qv_json;
SELECT E'"a\tb"'::qv_json;
SELECT '[1,2'::qv_json;
SELECT '[1 2]'::qv_json;
SELECT '"\u12"'::qv_json;
SELECT '{"a" 1}'::qv_json;
SELECT '{"a":1,}'::qv_json;
SELECT '{1:2}'::qv_json;
SELECT '[}'::qv_json;
SELECT '1 2'::qv_json;
SELECT '[01]'::qv_json;
SELECT '[1.]'::qv_json;
SELECT '[.5]'::qv_json;
SELECT '[1e]'::qv_json;
SELECT '[12abc]'::qv_json;
SELECT '[nul]'::qv_json;
SELECT '"abc'::qv_json;
SELECT E'{"k":\n  [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, x]}'::qv_json;
SELECT ''::qv_json;
-- The cast from json, and the binary form through send.
SELECT E'{"a" :\n [1, 2]}'::json::qv_json;
SELECT qv_json_send('[1,2]'::qv_json);
-- Outside a UTF-8 database text mode still keeps every escape as written;
-- escapes above 127 are kept behind the prefix (both types), and decode
-- mode turns the ASCII ones into their characters.
SELECT current_user AS superuser \gset
CREATE DATABASE qvfmt_latin1 ENCODING 'LATIN1' TEMPLATE template0;
\c qvfmt_latin1
CREATE EXTENSION qvss;
SELECT '["\u0022", "\u005c", "\u0041", "\u00e9", "\ud83d\ude00"]'::qv_json;
SELECT '["\u0022", "\u005c", "\u0041", "\u00e9", "\ud83d\ude00"]'::qv_jsonb;
\c regression :superuser
DROP DATABASE qvfmt_latin1;
