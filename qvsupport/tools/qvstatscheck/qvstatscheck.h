// The qvstatscheck tool: finds the tables of one query whose planner
// statistics are out of date. The query file holds an EXPLAIN VERBOSE
// statement; the tool runs it through psql with plan debugging on, takes the
// ids of the scanned relations from the plan dump, and, after confirmation,
// compares each table's exact row count with the planner's estimate. Tables
// off by more than 5 percent are listed and an ANALYZE script for them is
// written to the current directory. Views and external tables have no
// statistics and are skipped.
#pragma once

#include <string>

#include "qv/status.h"
#include "qvsupport/context/context.h"

namespace qvstatscheck {

inline constexpr const char* kCategory = "QVDB";
inline constexpr const char* kDescription = "Check for missing stats on objects used in a query";
inline constexpr double variationThreshold = 5.0;

// Registers -f, -p, -d and -y.
void Args(context::Context& ctx);
void Help();
qv::Status RunTool(context::Context ctx);

// Appends `pad` to `str` until it is longer than `length`, then keeps the
// first `length` characters (a longer text is cut).
std::string PadRight(std::string str, const std::string& pad, int length);

}  // namespace qvstatscheck
