// The tray's counted texts for en-US, as one Fluent resource. The web front
// end and the uninstall finalizer carry the same text byte for byte.
#include "desktop/presentation/messages.hpp"

namespace qm::tray {

// Returns a view of a constant with static storage, so it stays valid for the whole run and
// callers may keep it without copying. Message names and argument names such as $count,
// $workspace, $reason, $items and $threads are what a lookup has to match: renaming one here means
// renaming it at its users too. The raw string starts right after its opening parenthesis, so the
// resource has no leading blank line, and it ends with a newline. Its text may hold quotes and
// backslashes unescaped, but not the closing sequence of the ftl delimiter.
std::string_view message_resource() {
  // A message with a selector picks its variant by the plural category of the number, and the
  // starred variant is the default. In English 1 selects [one], while 0 and 2 select [other]:
  // needs-you gives "1 item needs you", "0 items need you" and "2 items need you". Two singulars
  // show no digit: blocking-item-count says "one item" and new-thread-activity says "New room
  // activity". In mixed-attention-review each variant for $items holds a second selector for
  // $threads, so 1 and 2 give "1 needs-you item and 2 room updates — open Quillmesh to review."
  static constexpr std::string_view kResource = R"ftl(needs-you =
    { $count ->
        [one] { $count } item needs you
       *[other] { $count } items need you
    }

needs-you-in-workspace =
    { $count ->
        [one] { $count } item needs you in { $workspace }
       *[other] { $count } items need you in { $workspace }
    }

workspace-needs-you =
    { $count ->
        [one] { $workspace } · { $count } item needs you
       *[other] { $workspace } · { $count } items need you
    }

skill-update-count =
    { $count ->
        [one] { $count } skill update
       *[other] { $count } skill updates
    }

skills-update-section-count =
    { $count ->
        [one] { $count } update
       *[other] { $count } updates
    }

skills-up-to-date-section-count = Up to date · { $count }

skills-missing-tool-section-count = Tool missing · { $count }

skills-installed-tab-count = Installed · { $count }

skill-updates-available =
    { $count ->
        [one] { $count } skill update available
       *[other] { $count } skill updates available
    }

skill-updates-available-in-workspace =
    { $count ->
        [one] { $count } skill update available in { $workspace }
       *[other] { $count } skill updates available in { $workspace }
    }

skill-updates-applied =
    { $count ->
        [one] Automatically applied { $count } skill update
       *[other] Automatically applied { $count } skill updates
    }

update-options-available =
    { $count ->
        [one] { $count } skill update or install option available
       *[other] { $count } skill update or install options available
    }

failed-components =
    { $count ->
        [one] { $count } failed component
       *[other] { $count } failed components
    }

stale-attention-items =
    { $count ->
        [one] { $count } item — feed stale ({ $reason })
       *[other] { $count } items — feed stale ({ $reason })
    }

item-count =
    { $count ->
        [one] { $count } item
       *[other] { $count } items
    }

blocking-item-count =
    { $count ->
        [one] one item
       *[other] { $count } items
    }

issue-count =
    { $count ->
        [one] { $count } issue
       *[other] { $count } issues
    }

tool-count =
    { $count ->
        [one] { $count } tool
       *[other] { $count } tools
    }

more-items-and-kept =
    { $count ->
        [one] Show { $count } more item and what is kept
       *[other] Show { $count } more items and what is kept
    }

connect-tools =
    { $count ->
        [one] Connect { $count } tool
       *[other] Connect { $count } tools
    }

install-on-tools =
    { $count ->
        [one] Install on { $count } tool
       *[other] Install on { $count } tools
    }

install-on-more-tools =
    { $count ->
        [one] Install on { $count } more tool
       *[other] Install on { $count } more tools
    }

uninstall-from-tools =
    { $count ->
        [one] Uninstall from { $count } tool
       *[other] Uninstall from { $count } tools
    }

action-item-count =
    { $count ->
        [one] { $count } action item
       *[other] { $count } action items
    }

decision-count =
    { $count ->
        [one] { $count } decision
       *[other] { $count } decisions
    }

failure-count =
    { $count ->
        [one] { $count } failure
       *[other] { $count } failures
    }

summary-count =
    { $count ->
        [one] { $count } summary
       *[other] { $count } summaries
    }

comment-thread-count =
    { $count ->
        [one] { $count } comment thread
       *[other] { $count } comment threads
    }

recent-thread-activity =
    { $count ->
        [one] Recent activity in { $count } room
       *[other] Recent activity in { $count } rooms
    }

new-thread-activity =
    { $count ->
        [one] New room activity
       *[other] New activity in { $count } rooms
    }

needs-you-review =
    { $count ->
        [one] { $count } needs-you item — open Quillmesh to review.
       *[other] { $count } needs-you items — open Quillmesh to review.
    }

thread-updates-review =
    { $count ->
        [one] { $count } room update — open Quillmesh to review.
       *[other] { $count } room updates — open Quillmesh to review.
    }

mixed-attention-review =
    { $items ->
        [one] { $items } needs-you item and { $threads ->
            [one] { $threads } room update
           *[other] { $threads } room updates
        } — open Quillmesh to review.
       *[other] { $items } needs-you items and { $threads ->
            [one] { $threads } room update
           *[other] { $threads } room updates
        } — open Quillmesh to review.
    }

owned-remnants =
    { $count ->
        [one] uninstall verification found { $count } owned remnant
       *[other] uninstall verification found { $count } owned remnants
    }
)ftl";
  // The array converts to a view that ends at its first null character, so the text must not
  // contain one. The indentation inside the resource is part of its syntax: a variant or closing
  // brace belongs to its message, and a new message starts at the left margin.
  return kResource;
}

}  // namespace qm::tray
