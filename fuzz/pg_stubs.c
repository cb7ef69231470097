/*
 * Stand-ins for the server interfaces of the formatter code (pg_stubs.h).
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "fmgr.h"
#include "funcapi.h"
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parse_func.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/regproc.h"

#include "pg_stubs.h"

/* Serves memory, errors, encoding checks and catalog answers from process-wide state. Allocations
   hang on one circular list until pfree or pg_stubs_release. An error passes through errstart,
   then errcode among the report's arguments, then errfinish, which jumps to PG_exception_stack;
   the catching block calls pg_stubs_flush_error before going on. pg_stubs_begin must come first
   for each input, since check_stack_depth measures from the address it stores. */
sigjmp_buf *PG_exception_stack = NULL;
ErrorContextCallback *error_context_stack = NULL;
MemoryContext CurrentMemoryContext = NULL;
int			pg_stubs_last_sqlstate = 0;

static char *stack_base;
/* Errors started since the last flush. Catching one does not lower it, so a catch block that skips
   the flush brings the abort in errstart closer. */
static int	error_depth;

/* The arena: every allocation of one input, freed by pg_stubs_release. */
typedef struct Chunk
{
	struct Chunk *prev;
	struct Chunk *next;
	size_t		size;
	/* Takes no room of its own, but its type makes the payload after the header aligned for any
	   object. */
	max_align_t align[];
} Chunk;

/* The list head is its own neighbour when empty, so linking and unlinking need no NULL checks. */
static Chunk arena = {&arena, &arena, 0};

static void *
arena_alloc(size_t size, bool zero)
{
	Chunk	   *c = zero ? calloc(1, sizeof(Chunk) + size) : malloc(sizeof(Chunk) + size);

	if (c == NULL)
		abort();
	c->size = size;
	c->next = arena.next;
	c->prev = &arena;
	arena.next->prev = c;
	arena.next = c;
	return c->align;
}

/* Valid only for a live pointer that arena_alloc returned; NULL or an interior pointer would give
   a bogus header. */
static Chunk *
chunk_of(void *p)
{
	return (Chunk *) ((char *) p - offsetof(Chunk, align));
}

/* Reset callbacks of "the scan's context": run by pg_stubs_release. */
static MemoryContextCallback *callbacks;

void
MemoryContextRegisterResetCallback(MemoryContext context, MemoryContextCallback *cb)
{
	cb->next = callbacks;
	callbacks = cb;
}

void
pg_stubs_release(void)
{
	/* Callbacks run newest first and before any chunk is freed, because their records and
	   arguments may lie in the arena. The head moves on before the call, so a callback may
	   register another. */
	while (callbacks)
	{
		MemoryContextCallback *cb = callbacks;

		callbacks = cb->next;
		cb->func(cb->arg);
	}
	while (arena.next != &arena)
	{
		Chunk	   *c = arena.next;

		arena.next = c->next;
		free(c);
	}
	/* The loop leaves prev links stale, which is harmless for chunks about to be freed, but the
	   head must point to itself again before reuse. */
	arena.prev = &arena;
}

void
pg_stubs_begin(char *base)
{
	stack_base = base;
	error_depth = 0;
}

void
pg_stubs_flush_error(void)
{
	error_depth = 0;
}

void *
palloc(Size size)
{
	return arena_alloc(size, false);
}

void *
palloc0(Size size)
{
	return arena_alloc(size, true);
}

void *
palloc_extended(Size size, int flags)
{
	return arena_alloc(size, (flags & MCXT_ALLOC_ZERO) != 0);
}

void
pfree(void *p)
{
	Chunk	   *c = chunk_of(p);

	c->prev->next = c->next;
	c->next->prev = c->prev;
	free(c);
}

void *
repalloc(void *p, Size size)
{
	/* The block moves even when it shrinks, so old pointers into it are dead afterwards. Growing
	   from 8 to 16 bytes copies 8 and leaves the other 8 uninitialized. */
	void	   *n = arena_alloc(size, false);

	memcpy(n, p, Min(size, chunk_of(p)->size));
	pfree(p);
	return n;
}

char *
pstrdup(const char *s)
{
	return pnstrdup(s, strlen(s));
}

char *
pnstrdup(const char *s, Size len)
{
	char	   *out;

	/* Stops at a NUL or at len, whichever comes first, so the source needs no terminator within
	   len bytes. */
	len = strnlen(s, len);
	out = palloc(len + 1);
	memcpy(out, s, len);
	out[len] = '\0';
	return out;
}

/* Error reporting: only errors matter; they end at the innermost PG_TRY. */
bool
errstart(int elevel, const char *domain)
{
	/* False makes the report macro skip its arguments and errfinish, so a warning leaves the last
	   SQLSTATE untouched. */
	if (elevel < ERROR)
		return false;
	if (++error_depth > 10)
		abort();				/* an error while reporting one */
	/* The default for reports without an errcode; one that has it overwrites this later, while its
	   arguments are evaluated. */
	pg_stubs_last_sqlstate = ERRCODE_INTERNAL_ERROR;
	return true;
}

bool
errstart_cold(int elevel, const char *domain)
{
	return errstart(elevel, domain);
}

void
errfinish(const char *filename, int lineno, const char *funcname)
{
	/* Must precede the jump: callback records usually sit in stack frames that siglongjmp
	   abandons. */
	for (ErrorContextCallback *cb = error_context_stack; cb; cb = cb->previous)
		cb->callback(cb->arg);
	if (PG_exception_stack == NULL)
		abort();
	siglongjmp(*PG_exception_stack, 1);
}

void
pg_re_throw(void)
{
	/* The error was already reported, so the callbacks do not run again and the depth and SQLSTATE
	   stay as they were. */
	if (PG_exception_stack == NULL)
		abort();
	siglongjmp(*PG_exception_stack, 1);
}

int
errcode(int sqlerrcode)
{
	pg_stubs_last_sqlstate = sqlerrcode;
	return 0;
}

int
errmsg(const char *fmt,...)
{
	return 0;
}

int
errmsg_internal(const char *fmt,...)
{
	return 0;
}

int
errdetail(const char *fmt,...)
{
	return 0;
}

int
errdetail_internal(const char *fmt,...)
{
	return 0;
}

int
errcontext_msg(const char *fmt,...)
{
	return 0;
}

int
set_errcontext_domain(const char *domain)
{
	return 0;
}

void
check_stack_depth(void)
{
	char		here;

	/* Assumes a stack that grows downwards: the difference is the bytes in use since
	   pg_stubs_begin, and more than 262144 raises the error. */
	if (stack_base - &here > 256 * 1024)
		ereport(ERROR, (errcode(ERRCODE_STATEMENT_TOO_COMPLEX), errmsg("stack depth limit exceeded")));
}

int
GetDatabaseEncoding(void)
{
	return PG_UTF8;
}

int
pg_mblen(const char *mbstr)
{
	return pg_encoding_mblen(PG_UTF8, mbstr);
}

bool
pg_verify_mbstr(int encoding, const char *mbstr, int len, bool noError)
{
	/* The verifier returns the length of the valid prefix: 3 bytes with a bad last one give 2,
	   which differs from len. */
	if (pg_encoding_verifymbstr(encoding, mbstr, len) == len)
		return true;
	if (!noError)
		ereport(ERROR, (errcode(ERRCODE_CHARACTER_NOT_IN_REPERTOIRE), errmsg("invalid byte sequence")));
	return false;
}

bool
pg_verifymbstr(const char *mbstr, int len, bool noError)
{
	return pg_verify_mbstr(PG_UTF8, mbstr, len, noError);
}

/* Catalog lookups find nothing: no column is of a plug-in type. */
HeapTuple
SearchSysCache1(int cacheId, Datum key1)
{
	return NULL;
}

void
ReleaseSysCache(HeapTuple tuple)
{
}

char *
defGetString(DefElem *def)
{
	/* The argument must be a String node, since strVal does not check the node type. */
	return strVal(def->arg);
}

/* Column input reads the whole text; receive takes every byte. */
Datum
InputFunctionCall(FmgrInfo *flinfo, char *str, Oid typioparam, int32 typmod)
{
	/* Walking to the terminator touches each byte of the value, so a memory checker notices a
	   missing one. */
	return (Datum) strlen(str);
}

Datum
ReceiveFunctionCall(FmgrInfo *flinfo, StringInfo buf, Oid typioparam, int32 typmod)
{
	/* Leaves nothing unread, so a caller comparing cursor with len sees the value fully consumed. */
	buf->cursor = buf->len;
	return (Datum) 0;
}

void
getTypeBinaryInputInfo(Oid type, Oid *typReceive, Oid *typIOParam)
{
	*typReceive = InvalidOid;
	*typIOParam = type;
}

void
fmgr_info(Oid functionId, FmgrInfo *finfo)
{
	memset(finfo, 0, sizeof(*finfo));
}

Datum
FunctionCall6Coll(FmgrInfo *flinfo, Oid collation, Datum arg1, Datum arg2, Datum arg3, Datum arg4,
				  Datum arg5, Datum arg6)
{
	abort();					/* no conversion: the streams are UTF-8 */
}

HeapTuple
heap_form_tuple(TupleDesc tupleDescriptor, Datum *values, bool *isnull)
{
	/* One block holds both the tuple and its header, and the column values are dropped, so the
	   result must not be deformed. */
	HeapTuple	t = palloc0(HEAPTUPLESIZE + sizeof(HeapTupleHeaderData));

	t->t_data = (HeapTupleHeader) ((char *) t + HEAPTUPLESIZE);
	return t;
}

Datum
HeapTupleHeaderGetDatum(HeapTupleHeader tuple)
{
	return PointerGetDatum(tuple);
}

void *
MemoryContextAllocZero(MemoryContext context, Size size)
{
	/* The context is ignored: this memory too lasts only until pg_stubs_release. */
	return palloc0(size);
}

char *
MemoryContextStrdup(MemoryContext context, const char *string)
{
	return pstrdup(string);
}

int
errhint(const char *fmt,...)
{
	return 0;
}

ErrorData *
CopyErrorData(void)
{
	ErrorData  *e = palloc0(sizeof(ErrorData));

	/* Only the code is filled in; the message and the other fields stay zero. */
	e->sqlerrcode = pg_stubs_last_sqlstate;
	return e;
}

text *
cstring_to_text(const char *s)
{
	size_t		len = strlen(s);
	text	   *t = palloc(len + VARHDRSZ);

	/* The stored size includes the header and there is no terminating NUL: "abc" gives 3 + 4 = 7. */
	SET_VARSIZE(t, len + VARHDRSZ);
	memcpy(VARDATA(t), s, len);
	return t;
}

TupleDesc
CreateTemplateTupleDesc(int natts)
{
	TupleDesc	d = palloc0(offsetof(struct TupleDescData, attrs) + natts * sizeof(FormData_pg_attribute));

	d->natts = natts;
	return d;
}

void
TupleDescCopyEntry(TupleDesc dst, AttrNumber dstAttno, TupleDesc src, AttrNumber srcAttno)
{
	*TupleDescAttr(dst, dstAttno - 1) = *TupleDescAttr(src, srcAttno - 1);
}

void
fmgr_info_cxt(Oid functionId, FmgrInfo *finfo, MemoryContext mcxt)
{
	memset(finfo, 0, sizeof(*finfo));
}

/* No interrupts, and no user functions: custom parts are never found. */
volatile sig_atomic_t InterruptPending = false;

void
ProcessInterrupts(void)
{
}

List *
stringToQualifiedNameList(const char *string)
{
	return NIL;
}

Oid
LookupFuncName(List *funcname, int nargs, const Oid *argtypes, bool missing_ok)
{
	/* Returned whatever missing_ok says, without raising an error. */
	return InvalidOid;
}

Oid
GetUserId(void)
{
	return 10;
}

/* Not reached while no function is found. */
Oid
get_func_rettype(Oid funcid)
{
	abort();
}

char
func_volatile(Oid funcid)
{
	abort();
}

AclResult
pg_proc_aclcheck(Oid proc_oid, Oid roleid, AclMode mode)
{
	abort();
}

void
aclcheck_error(AclResult aclerr, ObjectType objtype, const char *objectname)
{
	abort();
}

List *
lappend(List *list, void *datum)
{
	/* Aborting turns an unexpected call into a visible crash instead of a made-up result. */
	abort();
}

DefElem *
makeDefElem(char *name, Node *arg, int location)
{
	abort();
}

String *
makeString(char *str)
{
	abort();
}

void
heap_deform_tuple(HeapTuple tuple, TupleDesc tupleDesc, Datum *values, bool *isnull)
{
	abort();
}

void
heap_freetuple(HeapTuple htup)
{
	abort();
}

Datum
datumCopy(Datum value, bool typByVal, int typLen)
{
	abort();
}
