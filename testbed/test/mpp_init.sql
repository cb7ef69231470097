-- Objects the mpp test cluster starts with (qvcluster --init-sql), made on
-- the coordinator before the segments are cloned from it.
CREATE ROLE mpp_init_role NOLOGIN;
CREATE SCHEMA mpp_init AUTHORIZATION mpp_init_role;
CREATE TABLE mpp_init.t (a int PRIMARY KEY, b text);
