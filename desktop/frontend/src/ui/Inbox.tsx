// The Inbox page: needs-you items, wake approvals, room activity and agent
// outcomes from the attention projection, in three tabs.
import { useState, type ReactNode } from "react";
import {
  approvalMeta,
  approvalRoomName,
  clusterSize,
  entryMeta,
  entryRoomName,
  formatInboxAge,
  groupAttentionEntries,
  inboxCounts,
  kCategoryIcons,
  onboardingWakeText,
  readApprovals,
  readEntries,
  runtimeLabel,
  wakeEventText,
  type AttentionEntry,
  type WakeApproval,
} from "../lib/inbox";
import { needsYouText } from "../lib/messages";
import { approveWake, openQuietly, retryAttentionFeed } from "../state/inbox";
import type { TrayViewState } from "../state/store";
import { Alert, Button, cn, Tab } from "./primitives";

type Tab = "needs" | "activity" | "outcomes";

export function inboxBadge(state: TrayViewState): { count: number; label: string } | null {
  const count = (state.attention.item_count || 0) + readApprovals(state.wakeApprovals).length;
  return count > 0 ? { count, label: needsYouText(count) } : null;
}

function Row({
  icon,
  iconTone,
  subject,
  meta,
  body,
  facts,
  actions,
}: {
  icon: string;
  iconTone?: string;
  subject: string;
  meta: string;
  body: string | null;
  facts: [string, string | null][];
  actions: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const expandable = body !== null;
  return (
    <li
      className="group flex flex-col gap-2 px-3 py-2.5"
      onClick={(event) => {
        if (!expandable) return;
        const target = event.target as HTMLElement;
        if (target.closest("button") || target.closest("[data-detail]")) return;
        setOpen(!open);
      }}
    >
      <div className="flex items-center gap-3">
        <span aria-hidden className={cn("inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-md text-sm", iconTone ?? "bg-surface-2")}>
          <span className={cn(expandable && "group-hover:hidden group-focus-within:hidden")}>{icon}</span>
          {expandable && <span className="hidden group-hover:inline group-focus-within:inline">{open ? "⌄" : "›"}</span>}
        </span>
        <div className="flex min-w-0 flex-1 flex-col">
          {expandable ? (
            <button type="button" aria-expanded={open} onClick={() => setOpen(!open)} className="truncate text-left text-sm font-semibold">
              {subject}
            </button>
          ) : (
            <span className="truncate text-sm font-semibold">{subject}</span>
          )}
          <span className="truncate text-xs text-muted">{meta}</span>
        </div>
        <div className="flex shrink-0 gap-2">{actions}</div>
      </div>
      {open && body !== null && (
        <div data-detail className="ml-11 flex flex-col gap-2 text-[13px]">
          <p className="border-l-2 border-line pl-3">{body}</p>
          <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-0.5 text-xs">
            {facts
              .filter((fact): fact is [string, string] => fact[1] !== null && fact[1] !== "")
              .map(([name, value]) => (
                <div key={name} className="contents">
                  <dt className="text-muted">{name}</dt>
                  <dd>{value}</dd>
                </div>
              ))}
          </dl>
        </div>
      )}
    </li>
  );
}

function EntryRow({ entry, state, now }: { entry: AttentionEntry; state: TrayViewState; now: number }) {
  const room = entryRoomName(entry, state.joinedRooms.entries);
  const subject = entry.subject || entry.label;
  const n = clusterSize(entry);
  return (
    <Row
      icon={kCategoryIcons[entry.category] ?? "•"}
      subject={subject}
      meta={entryMeta(entry, room, now)}
      body={entry.preview || entry.headline || null}
      facts={[
        ["Room", room],
        ["Items", n > 1 ? String(n) : null],
        ["Waiting", formatInboxAge(entry.raised_at, now)],
      ]}
      actions={
        <Button variant="outline" size="sm" aria-label={`Open ${subject}`} onClick={() => openQuietly("tray_open_attention", { key: entry.key })}>
          Open <span aria-hidden>↗</span>
        </Button>
      }
    />
  );
}

function ApprovalRow({ approval, state, now }: { approval: WakeApproval; state: TrayViewState; now: number }) {
  const room = approvalRoomName(approval, state.joinedRooms.entries);
  const runtime = runtimeLabel(approval.target_runtime);
  const name = room ?? `${runtime} wake`;
  const kind = wakeEventText(approval.event_type);
  const age = approval.observed_at_ms ? formatInboxAge(approval.observed_at_ms, now) : null;
  const q = approval.queued_events ?? 0;
  return (
    <Row
      icon="➤"
      iconTone="bg-brand text-on-brand"
      subject={room ? `${kind} in ${room}` : kind}
      meta={approvalMeta(approval, now)}
      body={
        approval.ambient
          ? `${runtime} will read the room and reply only if it has something to add. Nothing has been written yet.`
          : `${runtime} will be started to answer this. Nothing has been written yet.`
      }
      facts={[
        ["Runtime", runtime],
        ["Room", room],
        ["Event", kind],
        ["Addressed", approval.ambient ? "No — room activity" : "Yes"],
        ["Batched", q > 1 ? `${q} events` : null],
        ["Waiting", age],
      ]}
      actions={
        <>
          <Button variant="outline" size="sm" aria-label={`Open the wake for ${name}`} onClick={() => openQuietly("tray_open_wake_approval", { roomId: approval.room_id })}>
            Open
          </Button>
          <Button
            size="sm"
            aria-label={`Approve the wake for ${name}`}
            onClick={() => void approveWake(approval.workspace_id, approval.room_id, approval.target_runtime)}
          >
            Approve
          </Button>
        </>
      }
    />
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-1">
      <h2 className="text-xs font-semibold uppercase tracking-wide text-muted">{title}</h2>
      <ul className="divide-y divide-line rounded-xl border border-line bg-surface">{children}</ul>
    </section>
  );
}

const openInbox = () => openQuietly("tray_open_attention", { key: "__inbox" });

function FeedBanner({ state }: { state: TrayViewState }) {
  const health = state.attention.feed_health ?? { state: "checking", reason: null };
  const retry = (
    <Button variant="outline" size="sm" disabled={state.attentionRetryInFlight} onClick={() => void retryAttentionFeed()}>
      {state.attentionRetryInFlight ? "Retrying…" : "Retry"}
    </Button>
  );
  if (health.state === "stale") {
    return (
      <Alert tone="warn">
        <div className="flex items-center gap-3">
          <span className="flex-1">
            Showing the last good Inbox snapshot.{health.reason ? ` Last read: ${health.reason}.` : ""}
          </span>
          {retry}
        </div>
      </Alert>
    );
  }
  const skipped = typeof state.attention.skipped_count === "number" ? state.attention.skipped_count : 0;
  if (health.state === "connected" && skipped > 0) {
    return (
      <Alert>
        <div className="flex items-center gap-3">
          <span className="flex-1">
            {skipped === 1 ? "1 item cannot be shown in this window." : `${skipped} items cannot be shown in this window.`}{" "}
            The web Inbox shows {skipped === 1 ? "it" : "them"}.
          </span>
          <Button variant="link" size="sm" onClick={openInbox}>
            Open web Inbox
          </Button>
        </div>
      </Alert>
    );
  }
  if (health.state === "not_connected") {
    return (
      <Alert tone="bad" role="alert">
        <div className="flex items-center gap-3">
          <span className="flex-1">{health.reason || "The Inbox feed is not connected."}</span>
          {retry}
        </div>
      </Alert>
    );
  }
  return null;
}

export function InboxPage({ state, now = Date.now() }: { state: TrayViewState; now?: number }) {
  const [tab, setTab] = useState<Tab>("needs");
  const groups = groupAttentionEntries(readEntries(state.attention.entries));
  const approvals = readApprovals(state.wakeApprovals);
  const counts = inboxCounts(groups, state.attention.item_count, state.attention.has_inbox, approvals.length);
  const checking = state.attention.feed_health?.state === "checking";
  const empty = (text: string) => <p className="py-8 text-center text-sm text-muted">{checking ? "Checking…" : text}</p>;
  const wakeText = onboardingWakeText(state.onboardingWake);
  const tabs: [Tab, string, number][] = [
    ["needs", "Needs you", counts.needs],
    ["activity", "Activity", counts.activity],
    ["outcomes", "Outcomes", counts.outcomes],
  ];
  let body: ReactNode;
  if (tab === "needs") {
    const waiting = groups.needs.length + groups.authorization.length > 0 || counts.remainderRow;
    body = (
      <>
        {wakeText && (
          <p role="status" className="text-center text-sm text-muted">
            {wakeText}
          </p>
        )}
        {approvals.length > 0 && (
          <Section title="Approve to send">
            {approvals.map((approval) => (
              <ApprovalRow
                key={`${approval.workspace_id}/${approval.room_id}/${approval.target_runtime}`}
                approval={approval}
                state={state}
                now={now}
              />
            ))}
          </Section>
        )}
        {waiting && (
          <Section title="Waiting on you">
            {[...groups.needs, ...groups.authorization].map((entry) => (
              <EntryRow key={entry.key} entry={entry} state={state} now={now} />
            ))}
            {counts.remainderRow && (
              <li className="flex items-center justify-between px-3 py-2.5 text-sm">
                <span>{counts.more} more in the Inbox</span>
                <Button variant="outline" size="sm" onClick={openInbox}>
                  Open web Inbox
                </Button>
              </li>
            )}
          </Section>
        )}
        {approvals.length === 0 && !waiting && empty("Nothing needs you.")}
      </>
    );
  } else if (tab === "activity") {
    body =
      groups.activity.length + groups.maintenance.length === 0 ? (
        empty("No unseen decisions, failures, or summaries. Ongoing room activity stays in the web app.")
      ) : (
        <>
          {groups.activity.length > 0 && (
            <Section title="Rooms">
              {groups.activity.map((entry) => (
                <EntryRow key={entry.key} entry={entry} state={state} now={now} />
              ))}
            </Section>
          )}
          {groups.maintenance.length > 0 && (
            <Section title="Maintenance">
              {groups.maintenance.map((entry) => (
                <EntryRow key={entry.key} entry={entry} state={state} now={now} />
              ))}
            </Section>
          )}
        </>
      );
  } else {
    body =
      groups.outcomes.length === 0 ? (
        empty("No agent outcomes yet.")
      ) : (
        <Section title="Completed and failed">
          {groups.outcomes.map((entry) => (
            <EntryRow key={entry.key} entry={entry} state={state} now={now} />
          ))}
        </Section>
      );
  }
  return (
    <div className="flex min-h-0 flex-col gap-4">
      <div>
        <h1 className="text-lg font-semibold">Inbox</h1>
        <p className="text-sm text-muted">
          Agents wait here for you. Open a row to answer it in Quillmesh on the web.
        </p>
      </div>
      <div className="flex items-center gap-1">
        <div role="tablist" aria-label="Inbox" className="flex gap-1">
          {tabs.map(([id, label, count]) => (
            <Tab key={id} selected={tab === id} onSelect={() => setTab(id)}>
              {label} · {count}
            </Tab>
          ))}
        </div>
        <div className="flex-1" />
        <Button variant="outline" size="sm" onClick={openInbox}>
          Open web Inbox
        </Button>
      </div>
      <div role="tabpanel" className="flex flex-col gap-4">
        <FeedBanner state={state} />
        {body}
      </div>
    </div>
  );
}
