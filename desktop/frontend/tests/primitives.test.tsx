import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { WithCommands } from "../src/ui/primitives";

describe("a message that quotes terminal commands", () => {
  afterEach(() => cleanup());

  it.each([
    [
      "run 'quillmesh setup apply --clients none' while signed in, then 'quillmesh logout'.",
      ["quillmesh setup apply --clients none", "quillmesh logout"],
      "run quillmesh setup apply --clients none while signed in, then quillmesh logout.",
    ],
    ["Nothing to type here.", [], "Nothing to type here."],
    ["a 'quoted' word is no command", [], "a 'quoted' word is no command"],
  ])("%j shows each command as code on one line", (text, commands, shown) => {
    const { container } = render(<WithCommands text={text} />);
    const codes = [...container.querySelectorAll("code")];
    expect(codes.map((code) => code.textContent)).toEqual(commands);
    // each command keeps its plain ASCII hyphens (it is copied as typed) and never wraps
    for (const code of codes) {
      expect(code.className).toContain("whitespace-nowrap");
      expect(code.textContent).not.toMatch(/[\u2011\u00a0\u2060]/);
    }
    expect(container.textContent).toBe(shown);
  });
});
