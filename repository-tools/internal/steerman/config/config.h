#pragma once

#include "base/error.h"

// The cluster router's configuration failures.
namespace repository_tools::steerman::config {

extern const base::Error kErrDuplicateStorage;          // "internal tavrin storages are not unique"
extern const base::Error kErrTavrinWithoutAddr;         // "all tavrin nodes must have an address"
extern const base::Error kErrTavrinWithoutStorage;      // "all tavrin nodes must have a storage"
extern const base::Error kErrNoTavrinServers;           // "no primary tavrin backends configured"
extern const base::Error kErrNoListener;                // "no listen address or socket path configured"
extern const base::Error kErrNoVirtualStorages;         // "no virtual storages configured"
extern const base::Error kErrStorageAddressDuplicate;   // "multiple storages have the same address"
extern const base::Error kErrVirtualStoragesNotUnique;  // "virtual storages must have unique names"
extern const base::Error kErrVirtualStorageUnnamed;     // "virtual storages must have a name"

}  // namespace repository_tools::steerman::config
