/*
 * avro_fixture: Avro test input written by the Avro library's own writer,
 * printed as hex for the formatter tests.
 *
 *   avro_fixture SCHEMA_FILE container CODEC N   an object container of N records
 *   avro_fixture SCHEMA_FILE datums N            N raw datums, one after another
 *
 * Record i of the schema {id long, data bytes, opt [null, string]} is
 * (i, "abc", null for even i, else "x<i>").
 */
#include <avro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void
die(const char *what)
{
	fprintf(stderr, "avro_fixture: %s: %s\n", what, avro_strerror());
	exit(1);
}

static void
fill(avro_value_t *v, int i)
{
	avro_value_t f, branch;
	char		text[32];

	avro_value_get_by_name(v, "id", &f, NULL);
	avro_value_set_long(&f, i);
	avro_value_get_by_name(v, "data", &f, NULL);
	avro_value_set_bytes(&f, "abc", 3);
	avro_value_get_by_name(v, "opt", &f, NULL);
	if (i % 2 == 0)
	{
		avro_value_set_branch(&f, 0, &branch);
		avro_value_set_null(&branch);
	}
	else
	{
		snprintf(text, sizeof(text), "x%d", i);
		avro_value_set_branch(&f, 1, &branch);
		avro_value_set_string(&branch, text);
	}
}

int
main(int argc, char **argv)
{
	char		schema_text[8192];
	FILE	   *sf;
	size_t		n;
	avro_schema_t schema;
	avro_value_iface_t *iface;
	avro_value_t v;
	char	   *buf = NULL;
	size_t		len = 0;

	if (argc < 4)
	{
		fprintf(stderr, "usage: avro_fixture SCHEMA_FILE container CODEC N | datums N\n");
		return 2;
	}
	sf = fopen(argv[1], "r");
	if (sf == NULL)
	{
		perror(argv[1]);
		return 1;
	}
	n = fread(schema_text, 1, sizeof(schema_text), sf);
	fclose(sf);
	if (avro_schema_from_json_length(schema_text, n, &schema) != 0)
		die("schema");
	iface = avro_generic_class_from_schema(schema);
	avro_generic_value_new(iface, &v);

	if (strcmp(argv[2], "container") == 0 && argc == 5)
	{
		FILE	   *out = open_memstream(&buf, &len);
		avro_file_writer_t w;

		if (avro_file_writer_create_with_codec_fp(out, "fixture", 0, schema, &w, argv[3], 0) != 0)
			die("writer");
		for (int i = 0; i < atoi(argv[4]); i++)
		{
			fill(&v, i);
			if (avro_file_writer_append_value(w, &v) != 0)
				die("append");
		}
		avro_file_writer_close(w);
		fclose(out);
	}
	else if (strcmp(argv[2], "datums") == 0)
	{
		static char mem[65536];
		avro_writer_t w = avro_writer_memory(mem, sizeof(mem));

		for (int i = 0; i < atoi(argv[3]); i++)
		{
			fill(&v, i);
			if (avro_value_write(w, &v) != 0)
				die("write");
		}
		len = avro_writer_tell(w);
		avro_writer_free(w);
		buf = mem;
	}
	else
	{
		fprintf(stderr, "avro_fixture: unknown command %s\n", argv[2]);
		return 2;
	}
	for (size_t i = 0; i < len; i++)
		printf("%02x", (unsigned char) buf[i]);
	printf("\n");
	if (buf != NULL && strcmp(argv[2], "container") == 0)
		free(buf);
	avro_value_decref(&v);
	avro_value_iface_decref(iface);
	avro_schema_decref(schema);
	return 0;
}
