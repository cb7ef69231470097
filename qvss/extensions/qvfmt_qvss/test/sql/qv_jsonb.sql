-- qv_jsonb: the server's jsonb built by the lenient parser.
SELECT '12.50'::qv_jsonb, '"x"'::qv_jsonb, 'null'::qv_jsonb;
SELECT '{"b": [1, [2, {"c": null}]], "a": {"x": true}, "a": false}'::qv_jsonb;
SELECT '["\udc00", "\ud800x", "a\nb", "\u00e9\ud83d\ude00", "\u0000"]'::qv_jsonb;
SET qvss.json_preserve_ill_formed_prefix = 'ILL:';
SELECT '["\udc00"]'::qv_jsonb;
RESET qvss.json_preserve_ill_formed_prefix;
SELECT '{"a": 1e400000}'::qv_jsonb;
SELECT '[1,'::qv_jsonb;
SELECT '{"a":1'::qv_jsonb;
-- The binary form: version byte 1, then the text.
SELECT qv_jsonb_send('{"a": [1, 2]}'::qv_jsonb);
