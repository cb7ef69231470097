/*
 * Raw-byte functions: casts between text and raw values that keep the bytes,
 * conversion of raw bytes between character encodings, substrings by 1-based
 * position (negative positions count from the end) and concatenation of an
 * array of raw values. A raw value is the server's bytea.
 */
#include "postgres.h"

#include "catalog/pg_type.h"
#include "common/int.h"
#include "fmgr.h"
#include "mb/pg_wchar.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/memutils.h"
#include "qv_pg_export.h"

QV_MODULE_MAGIC;

QV_PG_EXPORT void _PG_init(void);

QV_FUNCTION_INFO_V1(cast_to_raw);
QV_FUNCTION_INFO_V1(cast_to_varchar2);
QV_FUNCTION_INFO_V1(raw_convert);
QV_FUNCTION_INFO_V1(raw_substr);
QV_FUNCTION_INFO_V1(raw_concat);

/* The library keeps no state: nothing to set up at load. */
void
_PG_init(void)
{
}

/* text -> raw: text and bytea share their representation, so the value passes through. */
Datum
cast_to_raw(PG_FUNCTION_ARGS)
{
	PG_RETURN_DATUM(PG_GETARG_DATUM(0));
}

/*
 * raw -> text: the bytes pass through unchanged, as the cast promises, once
 * they are known to be valid text in the database encoding. Text that is not
 * would mislead every function that later reads it by its characters.
 */
Datum
cast_to_varchar2(PG_FUNCTION_ARGS)
{
	bytea	   *raw = PG_GETARG_BYTEA_PP(0);

	pg_verifymbstr(VARDATA_ANY(raw), VARSIZE_ANY_EXHDR(raw), false);
	PG_RETURN_DATUM(PG_GETARG_DATUM(0));
}

/*
 * Copies an encoding name into a fixed-size name buffer. A name that does not
 * fit cannot name an encoding; it is refused with the server's own wording
 * for an unknown name rather than cut to a prefix that might name another.
 */
static void
copy_encoding_name(text *name, NameData *buf, const char *which)
{
	int			len = VARSIZE_ANY_EXHDR(name);

	memset(buf, 0, sizeof(NameData));
	if (len >= NAMEDATALEN)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid %s encoding name \"%s\"", which, text_to_cstring(name))));
	memcpy(NameStr(*buf), VARDATA_ANY(name), len);
}

/* raw_convert(raw, to_charset, from_charset): the bytes re-encoded. */
Datum
raw_convert(PG_FUNCTION_ARGS)
{
	Datum		raw = PG_GETARG_DATUM(0);
	text	   *to_charset = PG_GETARG_TEXT_PP(1);
	text	   *from_charset = PG_GETARG_TEXT_PP(2);
	NameData	src_encoding_name;
	NameData	dst_encoding_name;

	copy_encoding_name(to_charset, &dst_encoding_name, "destination");
	copy_encoding_name(from_charset, &src_encoding_name, "source");
	PG_RETURN_DATUM(DirectFunctionCall3(pg_convert, raw,
										NameGetDatum(&src_encoding_name),
										NameGetDatum(&dst_encoding_name)));
}

#define substr_error(...) \
	ereport(ERROR, (errcode(ERRCODE_SUBSTRING_ERROR), errmsg(__VA_ARGS__)))

/*
 * raw_substr(raw, pos, len): len bytes from the 1-based position pos, or to
 * the end when len is null. A negative pos counts from the end (-1 is the
 * last byte, -length the first) and wraps around modulo the length, so
 * that every negative multiple of the length names the first byte too.
 * Only the needed slice of an out-of-line value is fetched. Declared
 * non-strict so that len may be null; a null value or position gives null.
 */
Datum
raw_substr(PG_FUNCTION_ARGS)
{
	Datum		raw;
	int32		total;
	int32		pos;
	int32		len;
	int32		remaining;

	if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
		PG_RETURN_NULL();
	raw = PG_GETARG_DATUM(0);
	total = DatumGetInt32(DirectFunctionCall1(byteaoctetlen, raw));
	pos = PG_GETARG_INT32(1);

	if (pos == 0)
		substr_error("pos cannot be 0");
	if (pos < 0)
	{
		int32		from_end;

		/* No position lies inside an empty value. */
		if (total == 0)
			substr_error("pos cannot exceed the length of raw: %d", total);
		from_end = pos % total;
		pos = from_end == 0 ? 1 : total + from_end + 1;
	}
	else if (pos > total)
		substr_error("pos cannot exceed the length of raw: %d", total);

	if (PG_ARGISNULL(2))
		PG_RETURN_BYTEA_P(pg_detoast_datum_slice((struct varlena *) DatumGetPointer(raw),
												 pos - 1, -1));

	len = PG_GETARG_INT32(2);
	if (len < 1)
		substr_error("substring length is not allowed to be less than 1");
	remaining = total - pos + 1;
	if (len > remaining)
		substr_error("substring length is not allowed to be larger than the remaining length: %d",
					 remaining);
	PG_RETURN_BYTEA_P(pg_detoast_datum_slice((struct varlena *) DatumGetPointer(raw),
											 pos - 1, len));
}

/*
 * raw_concat(raw[]): the non-null elements joined in array order; an array
 * without non-null elements gives the empty value. A result beyond the
 * largest value the server can hold is refused before anything is allocated.
 */
Datum
raw_concat(PG_FUNCTION_ARGS)
{
	ArrayType  *arr = PG_GETARG_ARRAYTYPE_P(0);
	Datum	   *elems;
	bool	   *nulls;
	int			nelems;
	struct varlena **parts;
	Size		payload = 0;
	bytea	   *result;
	char	   *out;
	int			i;

	deconstruct_array(arr, ARR_ELEMTYPE(arr), -1, false, TYPALIGN_INT,
					  &elems, &nulls, &nelems);
	parts = palloc0(sizeof(struct varlena *) * Max(nelems, 1));
	for (i = 0; i < nelems; i++)
	{
		if (nulls[i])
			continue;
		parts[i] = pg_detoast_datum_packed((struct varlena *) DatumGetPointer(elems[i]));
		payload += VARSIZE_ANY_EXHDR(parts[i]);
		if (payload > MaxAllocSize - VARHDRSZ)
			ereport(ERROR,
					(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
					 errmsg("raw value size exceeds the maximum allowed (%d)",
							(int) (MaxAllocSize - VARHDRSZ))));
	}

	result = palloc(payload + VARHDRSZ);
	SET_VARSIZE(result, payload + VARHDRSZ);
	out = VARDATA(result);
	for (i = 0; i < nelems; i++)
	{
		Size		n;

		if (parts[i] == NULL)
			continue;
		n = VARSIZE_ANY_EXHDR(parts[i]);
		memcpy(out, VARDATA_ANY(parts[i]), n);
		out += n;
	}
	PG_RETURN_BYTEA_P(result);
}
