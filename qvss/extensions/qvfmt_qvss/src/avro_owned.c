/*
 * avro-c calls whose error paths lose memory: see avro_owned.h.
 */
#include "avro_owned.h"

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/*
 * The largest block avro-c is given: as the server's own allocations, at most
 * 1 GiB. Lengths come from the input (a string's, a block's), and a cut or
 * forged one would otherwise ask for any size at all.
 */
#define OWNED_MAX_BLOCK ((size_t) 0x3fffffff)

typedef struct owned_blocks
{
	void	  **ptrs;
	size_t		n;
	size_t		cap;
} owned_blocks;

/* The call being recorded, if any. */
static owned_blocks *recording;

/* Drops ptr from the record; false when it was not recorded. */
static bool
owned_forget(owned_blocks *o, void *ptr)
{
	for (size_t i = o->n; i-- > 0;)
		if (o->ptrs[i] == ptr)
		{
			o->ptrs[i] = o->ptrs[--o->n];
			return true;
		}
	return false;
}

/*
 * avro-c's allocator from the first of these calls on (the library's own is
 * malloc, realloc and free too, so blocks made before stay valid): sizes are
 * bounded, and during a recorded call the blocks it makes are kept in the
 * record.
 */
static void *
owned_alloc(void *user_data, void *ptr, size_t osize, size_t nsize)
{
	owned_blocks *o = recording;
	void	   *out;

	if (nsize == 0)
	{
		if (ptr && o)
			owned_forget(o, ptr);
		free(ptr);
		return NULL;
	}
	if (nsize > OWNED_MAX_BLOCK)
		return NULL;
	out = realloc(ptr, nsize);
	if (out == NULL || o == NULL)
		return out;
	if (ptr && !owned_forget(o, ptr))
		return out;				/* made before the call */
	if (o->n == o->cap)
	{
		size_t		cap = o->cap ? o->cap * 2 : 64;
		void	  **grown = realloc(o->ptrs, cap * sizeof(void *));

		if (grown == NULL)
			return out;			/* unrecorded: lost only if the call fails */
		o->ptrs = grown;
		o->cap = cap;
	}
	o->ptrs[o->n++] = out;
	return out;
}

/*
 * The record's array, kept from one call to the next (a datum's read is one
 * call per record, and would otherwise allocate and free it each time)
 * unless a call made it large. Calls are not nested.
 */
#define OWNED_KEPT_MAX 1024
static void **kept_ptrs;
static size_t kept_cap;

static void
owned_begin(owned_blocks *o)
{
	if (AVRO_CURRENT_ALLOCATOR.alloc != owned_alloc)
		avro_set_allocator(owned_alloc, NULL);
	o->ptrs = kept_ptrs;
	o->cap = kept_cap;
	o->n = 0;
	kept_ptrs = NULL;
	kept_cap = 0;
	recording = o;
}

/* Ends the recording; a failed call's blocks are freed. */
static void
owned_end(owned_blocks *o, bool failed)
{
	recording = NULL;
	if (failed)
		for (size_t i = 0; i < o->n; i++)
			free(o->ptrs[i]);
	if (o->cap <= OWNED_KEPT_MAX)
	{
		kept_ptrs = o->ptrs;
		kept_cap = o->cap;
	}
	else
		free(o->ptrs);
}

int
qvfmt_avro_open_container(FILE *fp, const char *name, avro_file_reader_t *reader)
{
	owned_blocks o;
	int			rc;

	owned_begin(&o);
	rc = avro_file_reader_fp(fp, name, 0, reader);
	owned_end(&o, rc != 0);
	return rc;
}

int
qvfmt_avro_parse_schema(const char *json, size_t len, avro_schema_t *schema)
{
	owned_blocks o;
	int			rc;

	owned_begin(&o);
	rc = avro_schema_from_json_length(json, len, schema);
	owned_end(&o, rc != 0);
	return rc;
}

int
qvfmt_avro_read_datum(avro_reader_t reader, avro_value_t *value)
{
	owned_blocks o;
	int			rc;

	owned_begin(&o);
	rc = avro_value_read(reader, value);
	if (rc != 0)
	{
		/* What the value holds is freed with it; what is left was lost. */
		avro_value_decref(value);
		memset(value, 0, sizeof(*value));
	}
	owned_end(&o, rc != 0);
	return rc;
}

int
qvfmt_avro_read_container_datum(avro_file_reader_t *reader, avro_value_t *value)
{
	owned_blocks o;
	int			rc;
	bool		failed;

	owned_begin(&o);
	rc = avro_file_reader_read_value(*reader, value);
	failed = rc != 0 && rc != EOF;
	if (failed)
	{
		/* The value and the reader free what they hold; what is left was lost. */
		avro_value_decref(value);
		memset(value, 0, sizeof(*value));
		avro_file_reader_close(*reader);
		*reader = NULL;
	}
	owned_end(&o, failed);
	return rc;
}
