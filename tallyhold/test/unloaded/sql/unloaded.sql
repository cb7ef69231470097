-- A server that preloads qvhost only: tallyhold loads for an extension
-- update and for nothing else.
CREATE EXTENSION tallyhold;
CREATE EXTENSION tallyhold VERSION '2.2';
ALTER EXTENSION tallyhold UPDATE TO '2.3';
-- The update's LOG line reaches the server log only (the script runs with
-- client_min_messages at warning).
SELECT count(*) FROM regexp_split_to_table(pg_read_file(current_setting('data_directory') ||
	'/../../log/postmaster.log'), E'\n') AS l
	WHERE l LIKE '%LOG:  [tallyhold] altering tallyhold version to 2.3.0.';
SELECT extversion FROM pg_extension WHERE extname = 'tallyhold';
SHOW tallyhold.naptime;
-- Loaded by the update but not preloaded: functions that need the shared
-- state refuse, those that read files work.
SELECT tallyhold.show_worker_epoch();
SELECT * FROM tallyhold.db_status();
SELECT tallyhold.relation_size_local(0, 1, 'p', '', 0);
-- A new session loads the library through a function call: refused.
\c
SELECT tallyhold.relation_size_local(0, 1, 'p', '', 0);
SHOW tallyhold.naptime;
DROP EXTENSION tallyhold;
-- An update run by another statement is found in that statement's text,
-- which must name the release.
CREATE EXTENSION tallyhold VERSION '2.2';
\c
DO $$BEGIN ALTER EXTENSION tallyhold UPDATE TO '2.3'; END$$;
DO $$BEGIN ALTER EXTENSION tallyhold UPDATE TO '2.3'; END$$ /* to 2.3.0 */;
SELECT extversion FROM pg_extension WHERE extname = 'tallyhold';
DROP EXTENSION tallyhold;
