// The root view: subscribes to the state record once and shows the screen
// that the state calls for.
import { useEffect, useState } from "react";
import { Tooltip } from "radix-ui";
import { chooseScreen } from "../state/frame";
import { onPlaceRequested } from "../state/navigation";
import { subscribeState, type TrayViewState } from "../state/store";
import { Wizard } from "./Wizard";
import { MainLayout, type Section } from "./MainLayout";
import { CheckingScreen, ConnectScreen, EnvironmentErrorScreen, UninstallRecoveryScreen } from "./screens";

export function App() {
  const [state, setState] = useState<TrayViewState | null>(null);
  const [section, setSection] = useState<Section>("inbox");
  const [settingsSection, setSettingsSection] = useState("general");
  // Asked about the application update while setup still shows: setup says it.
  const [updatesAsked, setUpdatesAsked] = useState(false);
  useEffect(() => subscribeState(setState), []);
  useEffect(
    () =>
      onPlaceRequested((place) => {
        setSection(place.section);
        if (place.settings) setSettingsSection(place.settings);
        setUpdatesAsked(place.topic === "updates");
      }),
    [],
  );
  if (!state) return null;
  const navigation = {
    section,
    settingsSection,
    select(next: Section, nextSettings?: string) {
      setSection(next);
      if (nextSettings) setSettingsSection(nextSettings);
    },
  };
  let screen;
  switch (chooseScreen(state)) {
    case "environment-error":
      screen = <EnvironmentErrorScreen state={state} />;
      break;
    case "uninstall-recovery":
      screen = <UninstallRecoveryScreen state={state} />;
      break;
    case "first-run":
      screen = <Wizard state={state} updatesAsked={updatesAsked} />;
      break;
    case "checking":
      screen = <CheckingScreen />;
      break;
    case "connect":
      screen = <ConnectScreen state={state} />;
      break;
    case "main":
      screen = <MainLayout state={state} navigation={navigation} />;
      break;
  }
  return <Tooltip.Provider delayDuration={200}>{screen}</Tooltip.Provider>;
}
