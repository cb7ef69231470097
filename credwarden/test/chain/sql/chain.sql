CREATE EXTENSION credwarden;
-- passwordcheck refuses letters only before credwarden looks at the classes.
CREATE ROLE cw_chain PASSWORD 'abcdefghij';
-- What passwordcheck accepts credwarden still checks.
CREATE ROLE cw_chain PASSWORD 'abcdefgh1';
CREATE ROLE cw_chain PASSWORD 'Abcdefgh1!';
