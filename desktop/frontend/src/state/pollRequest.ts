// How the modules the poll itself calls (the sign-in hand-off, the setup
// reminder, the first-run step) ask for a poll: poll.ts registers itself
// here when it loads, so that the imports run one way, from the poll down.
export interface Poller {
  poll(force: boolean, attended: boolean): Promise<void>;
  idle(): Promise<void>;
}

let poller: Poller | null = null;

export function registerPoller(next: Poller): void {
  poller = next;
}

function registered(): Poller {
  if (poller === null) throw new Error("the tray state poll is not loaded");
  return poller;
}

// The poll of the tray's state, as pollTrayState in poll.ts.
export async function requestPoll(force = false, attended: boolean = force): Promise<void> {
  await registered().poll(force, attended);
}

// Resolves once no poll runs.
export async function whenPollIdle(): Promise<void> {
  await registered().idle();
}
