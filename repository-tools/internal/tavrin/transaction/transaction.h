#pragma once

#include "base/error.h"

namespace repository_tools::tavrin::transaction {

extern const base::Error kErrTransactionAborted;  // "transaction was aborted"
extern const base::Error kErrTransactionStopped;  // "transaction was stopped"

}  // namespace repository_tools::tavrin::transaction
