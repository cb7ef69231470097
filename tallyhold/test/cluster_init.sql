-- Objects the tallyhold test cluster starts with (qvcluster --init-sql),
-- made before the segments are cloned: the launcher's database.
CREATE DATABASE tallyhold;
