/*
 * Runs a fuzz target over the files named on the command line, for builds
 * without libFuzzer.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int			LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int
main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++)
	{
		FILE	   *f = fopen(argv[i], "rb");
		long		n;
		uint8_t    *buf;

		if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0)
		{
			perror(argv[i]);
			return 1;
		}
		rewind(f);
		buf = malloc(n > 0 ? n : 1);
		if (buf == NULL || fread(buf, 1, n, f) != (size_t) n)
		{
			perror(argv[i]);
			return 1;
		}
		fclose(f);
		LLVMFuzzerTestOneInput(buf, n);
		free(buf);
	}
	return 0;
}
