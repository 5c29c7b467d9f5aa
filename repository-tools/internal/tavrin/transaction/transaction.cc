/*
 * Defines the two error values that tell an aborted transaction from a stopped one.
 */
#include "repository-tools/internal/tavrin/transaction/transaction.h"

namespace repository_tools::tavrin::transaction {

const base::Error kErrTransactionAborted("transaction was aborted");
const base::Error kErrTransactionStopped("transaction was stopped");

}  // namespace repository_tools::tavrin::transaction
