/*
 * avro-c calls whose error paths lose memory: see avro_owned.h.
 */
#include "avro_owned.h"

#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

typedef struct owned_blocks
{
	void	  **ptrs;
	size_t		n;
	size_t		cap;
	struct avro_allocator_state prev;
} owned_blocks;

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

static void *
owned_alloc(void *user_data, void *ptr, size_t osize, size_t nsize)
{
	owned_blocks *o = user_data;
	void	   *out;
	bool		recorded = false;

	if (nsize == 0)
	{
		if (ptr)
			owned_forget(o, ptr);
		free(ptr);
		return NULL;
	}
	out = realloc(ptr, nsize);
	if (out == NULL)
		return NULL;
	if (ptr)
	{
		recorded = owned_forget(o, ptr);
		if (!recorded)
			return out;			/* made before the call */
	}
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

static void
owned_begin(owned_blocks *o)
{
	memset(o, 0, sizeof(*o));
	o->prev = AVRO_CURRENT_ALLOCATOR;
	avro_set_allocator(owned_alloc, o);
}

/* Ends the recording; a failed call's blocks are freed. */
static void
owned_end(owned_blocks *o, bool failed)
{
	avro_set_allocator(o->prev.alloc, o->prev.user_data);
	if (failed)
		for (size_t i = 0; i < o->n; i++)
			free(o->ptrs[i]);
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
