#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace agent_server::tool::stager {

// A long-running function of a stage: runs until it fails or its context ends.
using Task = std::move_only_function<base::Result<void>(const base::Context& ctx)>;

// One group of concurrent tasks of a `Stager`. Owned by its stager. `Go` is called from the thread that
// builds the stages, before `Run`.
class Stage {
 public:
  virtual ~Stage() = default;
  // Starts `task` on a thread of its own at once, with the stage's context. A failing task makes the
  // stager's `Run` stop everything.
  virtual void Go(Task task) = 0;
};

// Starts a program's work as an ordered list of stages and stops it in reverse order: when the context given
// to `Run` ends or any task fails, the last stage's context is cancelled and its tasks awaited, then the one
// before it, down to the first.
//
// Building (`NextStage*`, `Go`) happens on one thread, then `Run` is called once. The stager owns its stages
// and their threads; destroying it before `Run` returned cancels every stage and joins the tasks.
class Stager {
 public:
  virtual ~Stager() = default;
  // A new last stage whose context is a cancellable child of the background context.
  virtual Stage& NextStage() = 0;
  // A new last stage whose context is a cancellable child of `parent`.
  virtual Stage& NextStageWithContext(const base::Context& parent) = 0;
  // Blocks until `ctx` ends or a task fails, then stops the stages last to first. Returns the first error
  // taken in that walk (a later stage's error wins over an earlier one's), or success.
  virtual base::Result<void> Run(const base::Context& ctx) = 0;
};

std::unique_ptr<Stager> New();

}  // namespace agent_server::tool::stager
