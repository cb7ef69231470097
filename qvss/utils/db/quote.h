// Quoting of names and values written into statement text: the suite's
// shared quoting (qv/sql_quote.h) under the names the load service uses.
#pragma once

#include "qv/sql_quote.h"

namespace qvss::db {

using qv::GetQuotedSchemaTable;
using qv::QuoteIdentifier;
using qv::QuoteIdentifierIfNeeded;
using qv::QuoteLiteral;

}  // namespace qvss::db
