/*
 * Checks how ends spread through context trees: down to children and actions, not up to parents,
 * with the first reason kept and dropped hooks left silent.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace tovrix {
namespace {

TEST(Context, CancelReachesChildrenAndActions) {
  auto [parent, cancel_parent] = Context::withCancel(Context::background());
  auto [child, cancel_child] = Context::withCancel(parent);
  int fired = 0;
  // The hook must stay in scope until the cancel, since its destructor would unregister the
  // action.
  EndHook hook = child.onEnd([&] { ++fired; });
  EXPECT_TRUE(child.check().ok());
  cancel_parent();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(fired, 1);
  cancel_child();  // a second end changes nothing
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancel_parent] = Context::withCancel(Context::background());
  auto [child, cancel_child] = Context::withCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DeadlineEndsWithItsOwnError) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(1));
  // Five minutes is only an upper bound: the timer's end() wakes the wait after about a
  // millisecond.
  EXPECT_TRUE(ctx.waitFor(std::chrono::minutes(5)));
  EXPECT_EQ(ctx.check().error().kind(), ErrorKind::kDeadline);
  auto [child, cancel_child] = Context::withCancel(ctx);
  EXPECT_EQ(child.error().kind(), ErrorKind::kDeadline) << "a child of an ended context starts ended";
}

TEST(Context, ActionOnEndedContextRunsAtOnceAndDroppedHooksNever) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int dropped = 0;
  { EndHook hook = ctx.onEnd([&] { ++dropped; }); }
  cancel();
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // The context has ended, so the action has already run on this thread and the returned hook is
  // empty.
  EndHook hook = ctx.onEnd([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace tovrix
