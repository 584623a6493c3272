// Requests from the tray to show a place of the window: a notification about
// the whole Inbox opens the Inbox, the application-update menu item opens the
// update settings. A request made before the view listens waits for it.
import { isObject } from "../lib/text";

export type Section = "inbox" | "skills" | "settings";
export interface Place {
  section: Section;
  settings?: string;
  // What the user asked about, when the place was asked for one thing.
  topic?: "updates";
}

const kSections: readonly string[] = ["inbox", "skills", "settings"];
const kSettingsSections: readonly string[] = ["general", "notifications", "advanced"];

let pending: Place | null = null;
let viewer: ((place: Place) => void) | null = null;

// The place a tray event names; none for anything else.
export function readPlace(payload: unknown): Place | null {
  if (!isObject(payload) || typeof payload.section !== "string" || !kSections.includes(payload.section)) return null;
  const place: Place = { section: payload.section as Section };
  if (typeof payload.settings === "string" && kSettingsSections.includes(payload.settings)) place.settings = payload.settings;
  if (payload.topic === "updates") place.topic = "updates";
  return place;
}

export function requestPlace(place: Place): void {
  if (viewer) viewer(place);
  else pending = place;
}

// The view shows each requested place; one requested before it listened is shown at once.
export function onPlaceRequested(show: (place: Place) => void): () => void {
  viewer = show;
  if (pending) {
    const place = pending;
    pending = null;
    show(place);
  }
  return () => {
    if (viewer === show) viewer = null;
  };
}

export function resetNavigationForTests(): void {
  pending = null;
  viewer = null;
}
