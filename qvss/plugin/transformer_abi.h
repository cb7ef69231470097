/* The transformer plug-in contract at the library boundary (C and C++).
 *
 * A transformer is a shared library that the load service opens by path. It
 * exports its entries as descriptors made with the macros below, under the
 * names a job file gives in TRANSFORM (default "Transform") and ON_INIT:
 *
 *   static void my_transform(QvTransformContext* ctx) { ... }
 *   QV_TRANSFORM_ENTRY(Transform, my_transform)
 *   static int my_init(QvBaseContext* ctx, char* err, size_t err_size) { ... }
 *   QV_TRANSFORMER_INIT(OnInit, my_init)
 *
 * The transform entry reads the message with get_input and reports through
 * the context: set_transform_status (1 accept: the output replaces the
 * message; 3 error: the job stops with the error set by set_error; anything
 * else, 0 when none is set, drops the message) and set_output. It is called
 * from many reader tasks at once, each with its own context, and must
 * tolerate that. The init entry runs once per library, before the first
 * transform; it returns 0, or non-zero with a message written to `err`
 * (at most err_size bytes, NUL included).
 *
 * Everything handed to an entry (input bytes, properties, logger) is valid
 * only during the call; set_output and set_error copy what they are given.
 */
#ifndef QVSS_PLUGIN_TRANSFORMER_ABI_H
#define QVSS_PLUGIN_TRANSFORMER_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_TRANSFORMER_ABI_MAGIC UINT64_C(0x51565452414e5346) /* "QVTRANSF" */
#define QV_TRANSFORMER_ABI_VERSION 1u

#define QV_TRANSFORM_STATUS_ACCEPT 1
#define QV_TRANSFORM_STATUS_REJECT 2
#define QV_TRANSFORM_STATUS_ERROR 3

/* Log levels of QvLoggerOps.log. */
#define QV_LOG_ERROR 2
#define QV_LOG_WARN 3
#define QV_LOG_INFO 4
#define QV_LOG_DEBUG 5

typedef struct QvProperty {
  const char* key;
  const char* value;
} QvProperty;

/* A leveled logger with fields. */
typedef struct QvLogger QvLogger;
typedef struct QvLoggerOps {
  void (*log)(QvLogger* logger, int level, const QvProperty* fields, size_t nfields, const char* message);
} QvLoggerOps;
struct QvLogger {
  const QvLoggerOps* ops;
};

typedef struct QvBaseContext QvBaseContext;
typedef struct QvBaseContextOps {
  QvLogger* (*get_logger)(QvBaseContext* ctx);
  /* The properties as an array of *count pairs. */
  const QvProperty* (*get_properties)(QvBaseContext* ctx, size_t* count);
} QvBaseContextOps;
struct QvBaseContext {
  const QvBaseContextOps* ops;
};

typedef struct QvTransformContext QvTransformContext;
typedef struct QvTransformContextOps {
  void (*get_input)(QvTransformContext* ctx, const uint8_t** data, size_t* len);
  QvLogger* (*get_logger)(QvTransformContext* ctx);
  const QvProperty* (*get_properties)(QvTransformContext* ctx, size_t* count);
  void (*set_error)(QvTransformContext* ctx, const char* message);
  void (*set_output)(QvTransformContext* ctx, const uint8_t* data, size_t len);
  void (*set_transform_status)(QvTransformContext* ctx, int64_t status);
} QvTransformContextOps;
struct QvTransformContext {
  const QvTransformContextOps* ops;
};

typedef void (*QvTransformFunc)(QvTransformContext* ctx);
typedef int (*QvInitFunc)(QvBaseContext* ctx, char* err, size_t err_size);

#define QV_ENTRY_KIND_TRANSFORM 1u
#define QV_ENTRY_KIND_INIT 2u

/* An exported entry: what TRANSFORM and ON_INIT name. */
typedef struct QvTransformerEntry {
  uint64_t magic;       /* QV_TRANSFORMER_ABI_MAGIC */
  uint32_t abi_version; /* QV_TRANSFORMER_ABI_VERSION */
  uint32_t kind;        /* QV_ENTRY_KIND_TRANSFORM or QV_ENTRY_KIND_INIT */
  QvTransformFunc transform;
  QvInitFunc init;
} QvTransformerEntry;

#ifdef __cplusplus
#define QV_ENTRY_LINKAGE_ extern "C" __attribute__((visibility("default")))
#else
#define QV_ENTRY_LINKAGE_ __attribute__((visibility("default")))
#endif

#define QV_TRANSFORM_ENTRY(name, fn)                                                            \
  QV_ENTRY_LINKAGE_ const QvTransformerEntry name = {QV_TRANSFORMER_ABI_MAGIC, QV_TRANSFORMER_ABI_VERSION, \
                                                     QV_ENTRY_KIND_TRANSFORM, (fn), 0};
#define QV_TRANSFORMER_INIT(name, fn)                                                           \
  QV_ENTRY_LINKAGE_ const QvTransformerEntry name = {QV_TRANSFORMER_ABI_MAGIC, QV_TRANSFORMER_ABI_VERSION, \
                                                     QV_ENTRY_KIND_INIT, 0, (fn)};

#ifdef __cplusplus
}
#endif

#endif /* QVSS_PLUGIN_TRANSFORMER_ABI_H */
