-- Objects the tallyhold test cluster starts with (qvcluster --init-sql),
-- made before the segments are cloned: the launcher's database, whose
-- sessions repeat their DDL on the segments (the launcher's own objects and
-- the segments' copy of its fetch function).
CREATE DATABASE tallyhold;
ALTER DATABASE tallyhold SET qvhost.forward_ddl = on;
