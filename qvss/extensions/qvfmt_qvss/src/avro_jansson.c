/*
 * The Avro library builds JSON with jansson, whose json_object() shares its
 * name with a function that the server exports; in a server process the
 * server's would be called. The Avro library is linked into this plug-in,
 * and its calls of json_object() bind to this hidden definition, which
 * forwards to jansson's own.
 */
#include <dlfcn.h>
#include <stddef.h>

typedef void *(*json_object_fn) (void);

__attribute__((visibility("hidden"))) void *json_object(void);

void *
json_object(void)
{
	static json_object_fn real;

	if (real == NULL)
	{
		void	   *lib = dlopen("libjansson.so.4", RTLD_NOW | RTLD_LOCAL);

		if (lib == NULL)
			return NULL;		/* the library reports an allocation failure */
		real = (json_object_fn) dlsym(lib, "json_object");
		if (real == NULL)
			return NULL;
	}
	return real();
}
