/*
 * Defines the error values for the cluster router's configuration checks, covering listeners,
 * virtual storages and the storage nodes behind them. Each one is a single shared object with
 * fixed text, so a caller can tell failures apart without parsing messages.
 */
#include "repository-tools/internal/steerman/config/config.h"

namespace repository_tools::steerman::config {

const base::Error kErrDuplicateStorage("internal tavrin storages are not unique");
const base::Error kErrTavrinWithoutAddr("all tavrin nodes must have an address");
const base::Error kErrTavrinWithoutStorage("all tavrin nodes must have a storage");
const base::Error kErrNoTavrinServers("no primary tavrin backends configured");
const base::Error kErrNoListener("no listen address or socket path configured");
const base::Error kErrNoVirtualStorages("no virtual storages configured");
const base::Error kErrStorageAddressDuplicate("multiple storages have the same address");
const base::Error kErrVirtualStoragesNotUnique("virtual storages must have unique names");
const base::Error kErrVirtualStorageUnnamed("virtual storages must have a name");

}  // namespace repository_tools::steerman::config
