/*
 * qvhost/storage.h: hooks called when a relation's files are made, grow,
 * shrink in place or are removed.
 *
 * A plug-in saves the hook it finds and installs its own (calling the saved
 * one first). Each hook receives the backend-qualified file node of the file
 * (backend -1 for permanent and unlogged relations, the owning backend's id
 * for temporary ones). The hooks run in the backend that changes the file:
 *
 *   file_create_hook   a new relation file: a relation made, or given a new
 *                      file by TRUNCATE, VACUUM FULL, CLUSTER, REINDEX or a
 *                      table rewrite;
 *   file_extend_hook   a relation written by INSERT, UPDATE, MERGE or COPY
 *                      FROM (also its indexes and toast table), when the
 *                      statement starts and again when it finishes: growth is
 *                      reported per statement, not per block;
 *   file_truncate_hook a relation truncated in place (its file kept);
 *   file_unlink_hook   a relation file removed: at commit for files dropped
 *                      by the transaction, at (sub)transaction abort for the
 *                      files it made.
 *
 * An ERROR raised by the create or extend hook ends the statement; the
 * unlink hook runs during commit or abort and must not raise one.
 */
#ifndef QVHOST_STORAGE_H
#define QVHOST_STORAGE_H

#include "c.h"
#include "storage/relfilenode.h"

typedef void (*file_create_hook_type) (RelFileNodeBackend rnode);
typedef void (*file_extend_hook_type) (RelFileNodeBackend rnode);
typedef void (*file_truncate_hook_type) (RelFileNodeBackend rnode);
typedef void (*file_unlink_hook_type) (RelFileNodeBackend rnode);

extern PGDLLIMPORT file_create_hook_type file_create_hook;
extern PGDLLIMPORT file_extend_hook_type file_extend_hook;
extern PGDLLIMPORT file_truncate_hook_type file_truncate_hook;
extern PGDLLIMPORT file_unlink_hook_type file_unlink_hook;

#endif							/* QVHOST_STORAGE_H */
