/*
 * The foreign-data wrapper qv_ext: external tables of the stand-in.
 *
 * Readable scans play the segments of a cluster inside one backend: each
 * segment's stream has a parser of its own (a COPY parser for TEXT and CSV,
 * a FormatterData and a formatter's user state for CUSTOM), and rows are
 * taken from whichever stream has data. With LOG ERRORS or a SEGMENT REJECT
 * LIMIT, each row is read in a subtransaction: a data error (SQLSTATE class
 * 22) rejects the row, counts against the segment's limit and is written to
 * the error log; any other error ends the statement.
 *
 * Writable tables format each row as the table's FORMAT and post bodies
 * round-robin over the segments, each segment numbering its bodies and
 * ending with a done request.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "access/reloptions.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_class.h"
#include "catalog/pg_foreign_table.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "commands/copy.h"
#include "commands/copyfrom_internal.h"
#include "commands/defrem.h"
#include "commands/explain.h"
#include "executor/executor.h"
#include "foreign/fdwapi.h"
#include "foreign/foreign.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "optimizer/optimizer.h"
#include "optimizer/pathnode.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
#include "parser/parse_func.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/regproc.h"
#include "utils/resowner.h"
#include "utils/syscache.h"

#include "qvhost/formatter.h"
#include "ext.h"

/* Texts users see. */
#define MSG_REJECT_LIMIT "segment reject limit reached, aborting operation"
#define MSG_EXTRA_DATA "extra data after last expected column"
#define MSG_MISSING_DATA "missing data for column \"%s\""
#define MSG_RECORD_CUT "the data of segment %d ends inside a record"

/* Rows a writable table collects before it posts them. */
#define EXT_POST_SIZE (256 * 1024)

int			qvext_segments = 3;
char	   *qvext_s3_root = NULL;
int			qvext_reject_percent_threshold = 300;
char	   *qvext_sslrootcert = NULL;
char	   *qvext_sslcert = NULL;
char	   *qvext_sslkey = NULL;

/* One segment of a readable scan. */
typedef struct SegmentParser
{
	ExtStream  *s;
	bool		done;
	int64		rows;			/* rows read in subtransactions, rejected ones included */
	int64		rejects;
	CopyFromState cstate;		/* TEXT/CSV */
	FormatterData *fmt;			/* CUSTOM */
	StringInfoData databuf;
	uint64		buf_offset;		/* stream offset of databuf.data[0] */
	bool		asked_more;		/* the formatter's last answer was need-more-data */
	bool		first_read;		/* TEXT/CSV: the first record was read */
	int64		line_skew;		/* lines the parser did not count in it */
} SegmentParser;

typedef struct ExtScanState
{
	Relation	rel;
	ExtTableOptions *opts;
	MemoryContext cxt;			/* lives as long as the scan */
	ExtTransferSet *set;
	int			nseg;
	SegmentParser *segs;
	int			cur;
	bool		started;
	TupleDesc	desc;
	int			nlive;			/* attributes that are not dropped */
	int		   *live;			/* their indexes */
	FmgrInfo   *in_funcs;
	Oid		   *typioparams;
	bool	   *force_notnull;
	char	   *null_print;
	/* CUSTOM */
	FmgrInfo	formatter;
	MemoryContext perrow;
	/* rejected rows */
	bool		guarded;		/* rows are read in subtransactions */
	bool		log;
	bool		persistent;
} ExtScanState;

typedef struct ExtModifyState
{
	ExtTableOptions *opts;
	ExtWriter  *writer;
	int			nseg;
	int			next;			/* segment of the next body */
	StringInfoData body;
	TupleDesc	desc;
	FmgrInfo   *out_funcs;
	bool	   *force_quote;
	int			encoding;		/* of the bodies */
	char		delim;
	char		quote;
	char		escape;
	char	   *null_print;
	MemoryContext rowcxt;
} ExtModifyState;

/* The segment whose stream the COPY data source reads now. */
static ExtScanState *copy_scan = NULL;
static SegmentParser *copy_seg = NULL;

static object_access_hook_type prev_object_access_hook = NULL;

/* ---- options and planning ---- */

PG_FUNCTION_INFO_V1(qv_ext_validator);

/* Checks the options of a foreign table of qv_ext (servers take none). */
Datum
qv_ext_validator(PG_FUNCTION_ARGS)
{
	List	   *options = untransformRelOptions(PG_GETARG_DATUM(0));
	Oid			catalog = PG_GETARG_OID(1);

	if (catalog == ForeignTableRelationId)
		(void) ext_parse_options(options);
	else if (options != NIL)
		ereport(ERROR,
				(errcode(ERRCODE_FDW_INVALID_OPTION_NAME),
				 errmsg("the qv_ext wrapper and server take no options")));
	PG_RETURN_VOID();
}

static void
extGetForeignRelSize(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid)
{
	ExtTableOptions *o = ext_table_options(foreigntableid);

	if (o->writable)
		ereport(ERROR,
				(errcode(ERRCODE_WRONG_OBJECT_TYPE),
				 errmsg("cannot read from a WRITABLE external table")));
	baserel->fdw_private = o;
	baserel->rows = 1000000;
}

static void
extGetForeignPaths(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid)
{
	Cost		startup = 10;
	Cost		total = startup + baserel->rows * (cpu_tuple_cost * 10);

	add_path(baserel, (Path *) create_foreignscan_path(root, baserel, NULL, baserel->rows,
													   startup, total, NIL, NULL, NULL, NIL));
}

static ForeignScan *
extGetForeignPlan(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid,
				  ForeignPath *best_path, List *tlist, List *scan_clauses, Plan *outer_plan)
{
	scan_clauses = extract_actual_clauses(scan_clauses, false);
	return make_foreignscan(tlist, scan_clauses, baserel->relid, NIL, NIL, NIL, NIL, outer_plan);
}

static void
extExplainForeignScan(ForeignScanState *node, ExplainState *es)
{
	ExtTableOptions *o = ext_table_options(RelationGetRelid(node->ss.ss_currentRelation));
	StringInfoData buf;
	ListCell   *lc;

	initStringInfo(&buf);
	foreach(lc, o->locations)
		appendStringInfo(&buf, "%s%s", buf.len ? " " : "", (char *) lfirst(lc));
	ExplainPropertyText("External Location", buf.data, es);
	ExplainPropertyText("Format", o->kind == EXT_FORMAT_CSV ? "csv" :
						o->kind == EXT_FORMAT_TEXT ? "text" : "custom", es);
	ExplainPropertyInteger("Segments", NULL, qvext_segments, es);
}

/* ---- readable scans ---- */

static void
extBeginForeignScan(ForeignScanState *node, int eflags)
{
	ExtScanState *st;
	Relation	rel = node->ss.ss_currentRelation;
	MemoryContext cxt = node->ss.ps.state->es_query_cxt;
	MemoryContext old;

	/* EXPLAIN without ANALYZE: nothing is opened. */
	if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
		return;
	old = MemoryContextSwitchTo(cxt);
	st = palloc0(sizeof(ExtScanState));
	st->rel = rel;
	st->opts = ext_table_options(RelationGetRelid(rel));
	st->cxt = AllocSetContextCreate(cxt, "qv_ext scan", ALLOCSET_DEFAULT_SIZES);
	st->desc = RelationGetDescr(rel);
	st->log = st->opts->log_errors != 'f';
	st->persistent = st->opts->log_errors == 'p';
	st->guarded = st->log || st->opts->reject_limit > 0;
	st->live = palloc(sizeof(int) * st->desc->natts);
	st->in_funcs = palloc0(sizeof(FmgrInfo) * st->desc->natts);
	st->typioparams = palloc0(sizeof(Oid) * st->desc->natts);
	st->force_notnull = palloc0(sizeof(bool) * st->desc->natts);
	for (int i = 0; i < st->desc->natts; i++)
	{
		Form_pg_attribute att = TupleDescAttr(st->desc, i);
		Oid			infunc;

		if (att->attisdropped)
			continue;
		st->live[st->nlive++] = i;
		getTypeInputInfo(att->atttypid, &infunc, &st->typioparams[i]);
		fmgr_info_cxt(infunc, &st->in_funcs[i], cxt);
	}
	if (st->opts->force_not_null != NIL)
	{
		ListCell   *lc;

		foreach(lc, st->opts->force_not_null)
		{
			const char *name = lfirst(lc);
			bool		found = false;

			for (int k = 0; k < st->nlive; k++)
				if (strcmp(NameStr(TupleDescAttr(st->desc, st->live[k])->attname), name) == 0)
				{
					st->force_notnull[st->live[k]] = true;
					found = true;
				}
			if (!found)
				ereport(ERROR,
						(errcode(ERRCODE_UNDEFINED_COLUMN),
						 errmsg("FORCE NOT NULL column \"%s\" is not a column of the table", name)));
		}
	}
	st->null_print = st->opts->null_print ? st->opts->null_print
		: (st->opts->kind == EXT_FORMAT_CSV ? "" : "\\N");
	if (st->opts->kind == EXT_FORMAT_CUSTOM)
	{
		List	   *names = stringToQualifiedNameList(st->opts->formatter);
		Oid			fn = LookupFuncName(names, 0, NULL, false);
		AclResult	acl = pg_proc_aclcheck(fn, GetUserId(), ACL_EXECUTE);

		if (acl != ACLCHECK_OK)
			aclcheck_error(acl, OBJECT_FUNCTION, get_func_name(fn));
		if (get_func_rettype(fn) != RECORDOID)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_FUNCTION_DEFINITION),
					 errmsg("formatter function \"%s\" must return type record",
							st->opts->formatter)));
		fmgr_info_cxt(fn, &st->formatter, cxt);
		st->perrow = AllocSetContextCreate(st->cxt, "qv_ext formatter row", ALLOCSET_DEFAULT_SIZES);
	}
	node->fdw_state = st;
	MemoryContextSwitchTo(old);
}

/* The COPY parser's data source: the bytes of the segment it reads now. */
static int
copy_data_source(void *outbuf, int minread, int maxread)
{
	ExtStream  *s = copy_seg->s;
	int			avail;

	while (s->data.len - s->pos < minread && !s->eof)
		ext_transfer_wait(copy_scan->set, s);
	avail = Min(s->data.len - s->pos, maxread);
	memcpy(outbuf, s->data.data + s->pos, avail);
	ext_stream_consume(copy_scan->set, s, avail);
	return avail;
}

static const char *
scan_relname(ExtScanState *st)
{
	return RelationGetRelationName(st->rel);
}

/* Opens the segments' transfers and parsers (at the first row). */
static void
start_scan(ExtScanState *st)
{
	MemoryContext old = MemoryContextSwitchTo(st->cxt);
	char	   *qualified = quote_qualified_identifier(get_namespace_name(RelationGetNamespace(st->rel)),
													   RelationGetRelationName(st->rel));

	st->set = ext_transfer_open_read(st->opts, qvext_segments, qualified);
	st->nseg = ext_transfer_count(st->set);
	st->segs = palloc0(sizeof(SegmentParser) * Max(st->nseg, 1));
	for (int i = 0; i < st->nseg; i++)
	{
		SegmentParser *p = &st->segs[i];

		p->s = ext_transfer_stream(st->set, i);
		if (st->opts->kind == EXT_FORMAT_CUSTOM)
		{
			FormatterData *f = palloc0(sizeof(FormatterData));
			List	   *options = NIL;
			ListCell   *lc;

			foreach(lc, st->opts->custom_options)
				options = lappend(options, copyObject(lfirst(lc)));
			initStringInfo(&p->databuf);
			f->tag = QV_FORMATTER_DATA_TAG;
			f->tupdesc = st->desc;
			f->options = options;
			f->databuf = &p->databuf;
			f->conv_funcs = st->in_funcs;
			f->typioparams = st->typioparams;
			f->perrow_ctx = st->perrow;
			f->external_encoding = st->opts->encoding ? pg_char_to_encoding(st->opts->encoding)
				: GetDatabaseEncoding();
			f->needs_transcoding = f->external_encoding != GetDatabaseEncoding();
			if (f->needs_transcoding)
			{
				Oid			proc = FindDefaultConversionProc(f->external_encoding, GetDatabaseEncoding());

				/* Without a conversion (SQL_ASCII on either side) bytes pass as they are. */
				if (OidIsValid(proc))
				{
					f->conversion_proc = palloc0(sizeof(FmgrInfo));
					fmgr_info(proc, f->conversion_proc);
				}
				else
					f->needs_transcoding = false;
			}
			p->fmt = f;
		}
		else
		{
			copy_scan = st;
			copy_seg = p;
			p->cstate = BeginCopyFrom(NULL, st->rel, NULL, NULL, false, copy_data_source, NIL,
									  ext_copy_options(st->opts));
		}
	}
	st->started = true;
	MemoryContextSwitchTo(old);
}

static bool
stream_ready(ExtStream *s)
{
	return s->data.len > s->pos || s->eof;
}

/* The segment to read the next row from, or NULL when all have ended. */
static SegmentParser *
pick_segment(ExtScanState *st)
{
	for (;;)
	{
		SegmentParser *cur = st->cur < st->nseg && !st->segs[st->cur].done ? &st->segs[st->cur] : NULL;
		bool		any = false;

		if (cur != NULL && stream_ready(cur->s))
			return cur;
		for (int k = 1; k <= st->nseg; k++)
		{
			int			i = (st->cur + k) % st->nseg;
			SegmentParser *p = &st->segs[i];

			if (p->done)
				continue;
			any = true;
			if (stream_ready(p->s))
			{
				st->cur = i;
				return p;
			}
		}
		/* The current parser may still hold buffered rows; it waits itself. */
		if (cur != NULL)
			return cur;
		if (!any)
			return NULL;
		ext_transfer_wait(st->set, NULL);
	}
}

/*
 * Once the first record of the segment is read: the CSV parser learns the
 * line end from the first one outside quotes, and until then counts quoted
 * CRs, not LFs, as line breaks. In a stream of LF line ends, the quoted LFs
 * of that record are lines it missed (its quoted CRs, lines it counted
 * wrongly).
 */
static void
note_first_record(SegmentParser *p)
{
	CopyFromState cs = p->cstate;
	const char *b = cs->line_buf.data;

	if (p->first_read)
		return;
	p->first_read = true;
	if (!cs->opts.csv_mode || cs->eol_type != EOL_NL)
		return;
	for (int i = 0; i < cs->line_buf.len; i++)
		p->line_skew += b[i] == '\n' ? 1 : b[i] == '\r' ? -1 : 0;
}

/* One TEXT/CSV row of `p` into the slot's arrays; false at its end. */
static bool
next_copy_row(ExtScanState *st, SegmentParser *p, Datum *values, bool *nulls)
{
	char	  **fields;
	int			nfields;

	copy_scan = st;
	copy_seg = p;
	if (!NextCopyFromRawFields(p->cstate, &fields, &nfields))
		return false;
	note_first_record(p);
	if (nfields > st->nlive)
		ereport(ERROR,
				(errcode(ERRCODE_BAD_COPY_FILE_FORMAT),
				 errmsg(MSG_EXTRA_DATA)));
	if (nfields < st->nlive && !st->opts->fill_missing)
		ereport(ERROR,
				(errcode(ERRCODE_BAD_COPY_FILE_FORMAT),
				 errmsg(MSG_MISSING_DATA,
						NameStr(TupleDescAttr(st->desc, st->live[nfields])->attname))));
	for (int i = 0; i < st->desc->natts; i++)
	{
		values[i] = (Datum) 0;
		nulls[i] = true;
	}
	for (int k = 0; k < st->nlive; k++)
	{
		int			i = st->live[k];
		char	   *v = k < nfields ? fields[k] : NULL;

		if (v == NULL && st->force_notnull[i] && k < nfields)
			v = st->null_print;
		values[i] = InputFunctionCall(&st->in_funcs[i], v, st->typioparams[i],
									  TupleDescAttr(st->desc, i)->atttypmod);
		nulls[i] = v == NULL;
	}
	return true;
}

/* Moves the stream's unread bytes into the formatter's buffer. */
static void
fill_databuf(ExtScanState *st, SegmentParser *p)
{
	StringInfo	b = &p->databuf;
	ExtStream  *s = p->s;
	int			n;

	if (b->cursor > 0)
	{
		memmove(b->data, b->data + b->cursor, b->len - b->cursor);
		b->len -= b->cursor;
		b->data[b->len] = '\0';
		p->buf_offset += b->cursor;
		b->cursor = 0;
	}
	while (!stream_ready(s))
		ext_transfer_wait(st->set, s);
	n = s->data.len - s->pos;
	appendBinaryStringInfo(b, s->data.data + s->pos, n);
	ext_stream_consume(st->set, s, n);
}

/* One CUSTOM row of `p` (a tuple in the slot); false at its end. */
static bool
next_custom_row(ExtScanState *st, SegmentParser *p, TupleTableSlot *slot)
{
	FormatterData *f = p->fmt;
	StringInfo	b = &p->databuf;

	for (;;)
	{
		LOCAL_FCINFO(fcinfo, 0);
		Datum		d;
		MemoryContext old;

		if (b->cursor >= b->len && !p->s->eof)
			fill_databuf(st, p);
		f->end_of_data = p->s->eof && p->s->data.len == p->s->pos;
		/*
		 * After a need-more-data answer the formatter is called once more
		 * with end of data set, even with no bytes left: it may keep an
		 * unfinished record of its own (a last line without a line end).
		 */
		if (b->cursor >= b->len && f->end_of_data && !p->asked_more)
			return false;
		p->asked_more = false;
		f->notification = FMT_ROW;
		f->tuple = NULL;
		f->badrow_len = 0;
		f->badrow_data = NULL;
		InitFunctionCallInfoData(*fcinfo, &st->formatter, 0, InvalidOid, (Node *) f, NULL);
		old = MemoryContextSwitchTo(st->cxt);
		d = FunctionCallInvoke(fcinfo);
		MemoryContextSwitchTo(old);
		if (f->notification == FMT_NEED_MORE_DATA)
		{
			if (!f->end_of_data)
			{
				p->asked_more = true;
				fill_databuf(st, p);
				continue;
			}
			if (b->cursor >= b->len)
				return false;
			/* The stream ended inside a record: that record is rejected. */
			f->badrow_data = b->data + b->cursor;
			f->badrow_len = b->len - b->cursor;
			ereport(ERROR,
					(errcode(ERRCODE_BAD_COPY_FILE_FORMAT),
					 errmsg(MSG_RECORD_CUT, p->s->segindex)));
		}
		if (f->tuple == NULL && !fcinfo->isnull)
		{
			HeapTupleHeader th = DatumGetHeapTupleHeader(d);
			HeapTupleData tmp;

			tmp.t_len = HeapTupleHeaderGetDatumLength(th);
			ItemPointerSetInvalid(&tmp.t_self);
			tmp.t_tableOid = InvalidOid;
			tmp.t_data = th;
			old = MemoryContextSwitchTo(st->cxt);
			f->tuple = heap_copytuple(&tmp);
			MemoryContextSwitchTo(old);
		}
		if (f->tuple == NULL)
			ereport(ERROR,
					(errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
					 errmsg("formatter function \"%s\" returned no row", st->opts->formatter)));
		if (HeapTupleHeaderGetNatts(f->tuple->t_data) > st->desc->natts)
			ereport(ERROR,
					(errcode(ERRCODE_DATATYPE_MISMATCH),
					 errmsg("formatter function \"%s\" returned a row of the wrong shape",
							st->opts->formatter)));
		/* The slot keeps a copy of its own; the formatter's tuple goes now. */
		ExecForceStoreHeapTuple(f->tuple, slot, false);
		ExecMaterializeSlot(slot);
		heap_freetuple(f->tuple);
		f->tuple = NULL;
		MemoryContextReset(st->perrow);
		return true;
	}
}

static bool
next_row(ExtScanState *st, SegmentParser *p, TupleTableSlot *slot)
{
	if (st->opts->kind == EXT_FORMAT_CUSTOM)
		return next_custom_row(st, p, slot);
	ExecClearTuple(slot);
	if (!next_copy_row(st, p, slot->tts_values, slot->tts_isnull))
		return false;
	ExecStoreVirtualTuple(slot);
	return true;
}

/*
 * A rejected row: logged, counted, and checked against the limit. Raises
 * when the limit is reached, or when reading could not move past the row.
 */
static void
reject_row(ExtScanState *st, SegmentParser *p, ErrorData *edata)
{
	ExtErrorRow row;

	memset(&row, 0, sizeof(row));
	row.cmdtime = GetCurrentStatementStartTimestamp();
	row.relname = scan_relname(st);
	row.filename = p->s->source;
	row.errmsg = edata->message;
	row.bytenum = -1;

	if (st->opts->kind == EXT_FORMAT_CUSTOM)
	{
		FormatterData *f = p->fmt;
		StringInfo	b = &p->databuf;
		char	   *start = f->badrow_data;
		int			len = f->badrow_len;

		/*
		 * Reading resumes after the rejected bytes; without any, it cannot,
		 * unless the stream has ended and the formatter failed on what it
		 * kept itself (a last line without a line end): that row is logged
		 * and the segment ends.
		 */
		if (len > b->len - b->cursor)
			len = b->len - b->cursor;
		if (len <= 0 && !(f->end_of_data && b->cursor >= b->len))
			ReThrowError(edata);
		if (start == NULL || start < b->data || start + len > b->data + b->len)
			start = b->data + b->cursor;
		row.rawbytes = start;
		row.rawbytes_len = len;
		row.bytenum = (int) Min(p->buf_offset + (start - b->data), (uint64) PG_INT32_MAX);
		if (f->badrow_lineno > 0)
			row.linenum = f->badrow_lineno;
		b->cursor += len;
		if (st->log)
			ext_errlog_append(st->rel, st->persistent, &row);
	}
	else
	{
		CopyFromState cs = p->cstate;
		char	   *line = cs->line_buf.data;
		int64		file_line;

		/*
		 * The parser counts the lines of the segment's stream; buffers that
		 * tell their first file line give the line in the file. Without them
		 * the stream's line is logged as the parser counted it.
		 */
		note_first_record(p);
		file_line = (int64) Min(cs->cur_lineno, (uint64) PG_INT64_MAX);
		if (p->s->nmarks > 0)
			file_line = ext_stream_file_line(p->s, file_line + p->line_skew,
											 cs->eol_type == EOL_CR || cs->eol_type == EOL_CRNL);
		row.linenum = (int) Min(file_line, (int64) PG_INT32_MAX);
		if (pg_verifymbstr(line, cs->line_buf.len, true))
			row.rawdata = line;
		else
		{
			row.rawbytes = line;
			row.rawbytes_len = cs->line_buf.len;
		}
		if (st->log)
			ext_errlog_append(st->rel, st->persistent, &row);
	}

	p->rejects++;
	if (st->opts->reject_limit > 0)
	{
		bool		reached;

		if (st->opts->reject_percent)
			reached = p->rows >= qvext_reject_percent_threshold &&
				p->rejects * 100 >= (int64) st->opts->reject_limit * p->rows;
		else
			reached = p->rejects >= st->opts->reject_limit;
		if (reached)
			ereport(ERROR,
					(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
					 errmsg(MSG_REJECT_LIMIT),
					 errdetail("Last error was: %s  (seg%d)", edata->message, p->s->segindex)));
	}
}

/* next_row in a subtransaction: data errors reject the row, others raise. */
static bool
next_row_guarded(ExtScanState *st, SegmentParser *p, TupleTableSlot *slot)
{
	for (;;)
	{
		MemoryContext cxt = CurrentMemoryContext;
		ResourceOwner owner = CurrentResourceOwner;
		ErrorData  *edata = NULL;
		bool		got = false;

		BeginInternalSubTransaction(NULL);
		MemoryContextSwitchTo(cxt);
		PG_TRY();
		{
			got = next_row(st, p, slot);
			ReleaseCurrentSubTransaction();
			MemoryContextSwitchTo(cxt);
			CurrentResourceOwner = owner;
		}
		PG_CATCH();
		{
			MemoryContextSwitchTo(cxt);
			edata = CopyErrorData();
			FlushErrorState();
			RollbackAndReleaseCurrentSubTransaction();
			MemoryContextSwitchTo(cxt);
			CurrentResourceOwner = owner;
		}
		PG_END_TRY();

		if (edata == NULL)
		{
			if (got)
				p->rows++;
			return got;
		}
		if (ERRCODE_TO_CATEGORY(edata->sqlerrcode) != ERRCODE_DATA_EXCEPTION)
			ReThrowError(edata);
		ExecClearTuple(slot);
		p->rows++;
		reject_row(st, p, edata);
		FreeErrorData(edata);
	}
}

static TupleTableSlot *
extIterateForeignScan(ForeignScanState *node)
{
	ExtScanState *st = node->fdw_state;
	TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;

	ExecClearTuple(slot);
	if (st == NULL)
		return slot;
	if (!st->started)
		start_scan(st);
	for (;;)
	{
		SegmentParser *p = pick_segment(st);
		bool		got;

		if (p == NULL)
			return slot;
		got = st->guarded ? next_row_guarded(st, p, slot) : next_row(st, p, slot);
		if (got)
			return slot;
		p->done = true;
		p->s->ignored = true;
	}
}

static void
end_scan(ExtScanState *st)
{
	if (st == NULL || !st->started)
		return;
	for (int i = 0; i < st->nseg; i++)
		if (st->segs[i].cstate)
		{
			EndCopyFrom(st->segs[i].cstate);
			st->segs[i].cstate = NULL;
		}
	ext_transfer_close(st->set);
	MemoryContextReset(st->cxt);
	st->started = false;
	st->set = NULL;
	st->segs = NULL;
	st->cur = 0;
	if (st->opts->kind == EXT_FORMAT_CUSTOM)
		st->perrow = AllocSetContextCreate(st->cxt, "qv_ext formatter row", ALLOCSET_DEFAULT_SIZES);
}

static void
extReScanForeignScan(ForeignScanState *node)
{
	end_scan(node->fdw_state);
}

static void
extEndForeignScan(ForeignScanState *node)
{
	end_scan(node->fdw_state);
}

/* ---- writable tables ---- */

static int
extIsForeignRelUpdatable(Relation rel)
{
	ExtTableOptions *o = ext_table_options(RelationGetRelid(rel));

	return o->writable ? (1 << CMD_INSERT) : 0;
}

static List *
extPlanForeignModify(PlannerInfo *root, ModifyTable *plan, Index resultRelation, int subplan_index)
{
	if (plan->operation != CMD_INSERT)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("external tables take INSERT only")));
	return NIL;
}

static void
begin_writer(EState *estate, ResultRelInfo *rinfo)
{
	Relation	rel = rinfo->ri_RelationDesc;
	MemoryContext old = MemoryContextSwitchTo(estate->es_query_cxt);
	ExtModifyState *m = palloc0(sizeof(ExtModifyState));

	m->opts = ext_table_options(RelationGetRelid(rel));
	if (!m->opts->writable)
		ereport(ERROR,
				(errcode(ERRCODE_WRONG_OBJECT_TYPE),
				 errmsg("cannot write to a READABLE external table")));
	if (m->opts->kind == EXT_FORMAT_CUSTOM)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("writable external tables take FORMAT 'TEXT' or 'CSV'")));
	m->desc = RelationGetDescr(rel);
	m->nseg = qvext_segments;
	m->out_funcs = palloc0(sizeof(FmgrInfo) * m->desc->natts);
	m->force_quote = palloc0(sizeof(bool) * m->desc->natts);
	for (int i = 0; i < m->desc->natts; i++)
	{
		Form_pg_attribute att = TupleDescAttr(m->desc, i);
		Oid			fn;
		bool		varlena;

		if (att->attisdropped)
			continue;
		getTypeOutputInfo(att->atttypid, &fn, &varlena);
		fmgr_info(fn, &m->out_funcs[i]);
		m->force_quote[i] = m->opts->force_quote_all;
	}
	{
		ListCell   *lc;

		foreach(lc, m->opts->force_quote)
		{
			const char *name = lfirst(lc);
			bool		found = false;

			for (int i = 0; i < m->desc->natts; i++)
				if (!TupleDescAttr(m->desc, i)->attisdropped &&
					strcmp(NameStr(TupleDescAttr(m->desc, i)->attname), name) == 0)
					m->force_quote[i] = found = true;
			if (!found)
				ereport(ERROR,
						(errcode(ERRCODE_UNDEFINED_COLUMN),
						 errmsg("FORCE QUOTE column \"%s\" is not a column of the table", name)));
		}
	}
	m->encoding = m->opts->encoding ? pg_char_to_encoding(m->opts->encoding) : GetDatabaseEncoding();
	if (m->opts->kind == EXT_FORMAT_CSV)
	{
		m->delim = m->opts->delimiter ? m->opts->delimiter[0] : ',';
		m->quote = m->opts->quote ? m->opts->quote[0] : '"';
		m->escape = m->opts->escape ? m->opts->escape[0] : m->quote;
		m->null_print = m->opts->null_print ? m->opts->null_print : "";
	}
	else
	{
		m->delim = m->opts->delimiter ? m->opts->delimiter[0] : '\t';
		m->null_print = m->opts->null_print ? m->opts->null_print : "\\N";
	}
	initStringInfo(&m->body);
	m->rowcxt = AllocSetContextCreate(estate->es_query_cxt, "qv_ext row", ALLOCSET_DEFAULT_SIZES);
	m->writer = ext_writer_open(m->opts, m->nseg);
	rinfo->ri_FdwState = m;
	MemoryContextSwitchTo(old);
}

static void
extBeginForeignModify(ModifyTableState *mtstate, ResultRelInfo *rinfo, List *fdw_private,
					  int subplan_index, int eflags)
{
	if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
		return;
	begin_writer(mtstate->ps.state, rinfo);
}

static void
extBeginForeignInsert(ModifyTableState *mtstate, ResultRelInfo *rinfo)
{
	begin_writer(mtstate->ps.state, rinfo);
}

static void
append_csv(ExtModifyState *m, StringInfo buf, const char *v, bool force)
{
	bool		q = force || v[0] == '\0' || strcmp(v, m->null_print) == 0;

	for (const char *c = v; !q && *c; c++)
		if (*c == m->delim || *c == m->quote || *c == '\n' || *c == '\r' || *c == m->escape)
			q = true;
	if (!q)
	{
		appendStringInfoString(buf, v);
		return;
	}
	appendStringInfoChar(buf, m->quote);
	for (const char *c = v; *c; c++)
	{
		if (*c == m->quote || *c == m->escape)
			appendStringInfoChar(buf, m->escape);
		appendStringInfoChar(buf, *c);
	}
	appendStringInfoChar(buf, m->quote);
}

static void
append_text(ExtModifyState *m, StringInfo buf, const char *v)
{
	for (const char *c = v; *c; c++)
	{
		switch (*c)
		{
			case '\\':
				appendStringInfoString(buf, "\\\\");
				break;
			case '\n':
				appendStringInfoString(buf, "\\n");
				break;
			case '\r':
				appendStringInfoString(buf, "\\r");
				break;
			case '\t':
				appendStringInfoString(buf, "\\t");
				break;
			case '\b':
				appendStringInfoString(buf, "\\b");
				break;
			case '\f':
				appendStringInfoString(buf, "\\f");
				break;
			case '\v':
				appendStringInfoString(buf, "\\v");
				break;
			default:
				if (*c == m->delim)
					appendStringInfoChar(buf, '\\');
				appendStringInfoChar(buf, *c);
		}
	}
}

static void
post_body(ExtModifyState *m)
{
	if (m->body.len == 0)
		return;
	ext_writer_post(m->writer, m->next, m->body.data, m->body.len, false);
	m->next = (m->next + 1) % m->nseg;
	resetStringInfo(&m->body);
}

static TupleTableSlot *
extExecForeignInsert(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot, TupleTableSlot *planSlot)
{
	ExtModifyState *m = rinfo->ri_FdwState;
	MemoryContext old = MemoryContextSwitchTo(m->rowcxt);
	StringInfoData line;
	bool		first = true;

	slot_getallattrs(slot);
	initStringInfo(&line);
	for (int i = 0; i < m->desc->natts; i++)
	{
		char	   *v;

		if (TupleDescAttr(m->desc, i)->attisdropped)
			continue;
		if (!first)
			appendStringInfoChar(&line, m->delim);
		first = false;
		if (slot->tts_isnull[i])
		{
			appendStringInfoString(&line, m->null_print);
			continue;
		}
		v = OutputFunctionCall(&m->out_funcs[i], slot->tts_values[i]);
		if (m->opts->kind == EXT_FORMAT_CSV)
			append_csv(m, &line, v, m->force_quote[i]);
		else
			append_text(m, &line, v);
	}
	appendStringInfoChar(&line, '\n');
	{
		char	   *out = line.data;

		if (m->encoding != GetDatabaseEncoding())
			out = pg_server_to_any(line.data, line.len, m->encoding);
		MemoryContextSwitchTo(old);
		appendBinaryStringInfo(&m->body, out, out == line.data ? line.len : strlen(out));
	}
	MemoryContextReset(m->rowcxt);
	if (m->body.len >= EXT_POST_SIZE)
		post_body(m);
	return slot;
}

static void
finish_writer(ResultRelInfo *rinfo)
{
	ExtModifyState *m = rinfo->ri_FdwState;

	if (m == NULL)
		return;
	post_body(m);
	for (int i = 0; i < m->nseg; i++)
		ext_writer_post(m->writer, i, NULL, 0, true);
	ext_writer_close(m->writer);
	rinfo->ri_FdwState = NULL;
}

static void
extEndForeignModify(EState *estate, ResultRelInfo *rinfo)
{
	finish_writer(rinfo);
}

static void
extEndForeignInsert(EState *estate, ResultRelInfo *rinfo)
{
	finish_writer(rinfo);
}

PG_FUNCTION_INFO_V1(qv_ext_handler);

/* The routines of the qv_ext wrapper. */
Datum
qv_ext_handler(PG_FUNCTION_ARGS)
{
	FdwRoutine *r = makeNode(FdwRoutine);

	r->GetForeignRelSize = extGetForeignRelSize;
	r->GetForeignPaths = extGetForeignPaths;
	r->GetForeignPlan = extGetForeignPlan;
	r->BeginForeignScan = extBeginForeignScan;
	r->IterateForeignScan = extIterateForeignScan;
	r->ReScanForeignScan = extReScanForeignScan;
	r->EndForeignScan = extEndForeignScan;
	r->ExplainForeignScan = extExplainForeignScan;
	r->IsForeignRelUpdatable = extIsForeignRelUpdatable;
	r->PlanForeignModify = extPlanForeignModify;
	r->BeginForeignModify = extBeginForeignModify;
	r->ExecForeignInsert = extExecForeignInsert;
	r->EndForeignModify = extEndForeignModify;
	r->BeginForeignInsert = extBeginForeignInsert;
	r->EndForeignInsert = extEndForeignInsert;
	PG_RETURN_POINTER(r);
}

/* A dropped table takes its plain error log with it. */
static void
ext_object_access(ObjectAccessType access, Oid classId, Oid objectId, int subId, void *arg)
{
	if (prev_object_access_hook)
		prev_object_access_hook(access, classId, objectId, subId, arg);
	if (access == OAT_DROP && classId == RelationRelationId && subId == 0 &&
		get_rel_relkind(objectId) == RELKIND_FOREIGN_TABLE)
		ext_errlog_drop(MyDatabaseId, objectId);
}

void
qvext_init(void)
{
	DefineCustomIntVariable("qvhost.ext_segments",
							"Number of segments that a scan of an external table plays.",
							NULL, &qvext_segments, 3, 1, 1024,
							PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("qvhost.s3_root",
							   "Directory whose subdirectories stand for the buckets of s3 locations.",
							   NULL, &qvext_s3_root, "",
							   PGC_SUSET, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("qvhost.reject_percent_threshold",
							"Rows a segment reads before a PERCENT reject limit is checked.",
							NULL, &qvext_reject_percent_threshold, 300, 1, INT_MAX,
							PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("qvhost.ext_sslrootcert",
							   "Trusted root certificates (PEM) for qvfdists locations; empty: the system's.",
							   NULL, &qvext_sslrootcert, "", PGC_SUSET, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("qvhost.ext_sslcert",
							   "Client certificate (PEM) presented to qvfdists servers.",
							   NULL, &qvext_sslcert, "", PGC_SUSET, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("qvhost.ext_sslkey",
							   "Key (PEM) of the client certificate for qvfdists servers.",
							   NULL, &qvext_sslkey, "", PGC_SUSET, 0, NULL, NULL, NULL);
	prev_object_access_hook = object_access_hook;
	object_access_hook = ext_object_access;
}
