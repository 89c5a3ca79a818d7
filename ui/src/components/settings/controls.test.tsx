import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../../shared/i18n";
import { ChoiceMenu } from "./ChoiceMenu";
import { fittingSide, shiftInside } from "./InfoHint";
import { ModalDialog } from "./ModalDialog";
import { SettingRow } from "./SettingRow";
import { SliderRow } from "./SliderRow";
import { SwitchRow } from "./SwitchRow";
import { ThemeSelector } from "./ThemeSelector";

afterEach(cleanup);

const options = [
  { value: "a", label: "Alpha" },
  { value: "b", label: "Beta", description: "Second" },
  { value: "c", label: "Gamma", disabled: true },
];

describe("ChoiceMenu", () => {
  it("shows the placeholder when the selected value is not among the options", () => {
    render(<ChoiceMenu options={options} selectedValue="zzz" onSelect={() => undefined} />);
    expect(screen.getByRole("button").textContent).toBe("Select an option...");
  });

  it("reports every choice, the selected one included, and skips disabled options", () => {
    const onSelect = vi.fn();
    const onOpen = vi.fn();
    render(<ChoiceMenu options={options} selectedValue="a" onSelect={onSelect} onOpen={onOpen} />);
    const button = screen.getByRole("button", { name: "Alpha" });
    fireEvent.click(button);
    expect(onOpen).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("option", { name: /Gamma/ }));
    expect(onSelect).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("option", { name: /Alpha/ }));
    expect(onSelect).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("closes on Escape and on a press outside, and lists 'No options found' when empty", () => {
    render(
      <div>
        <span data-testid="outside">x</span>
        <ChoiceMenu options={[]} selectedValue={null} onSelect={() => undefined} />
      </div>,
    );
    const button = screen.getByRole("button");
    fireEvent.click(button);
    expect(screen.getByRole("listbox").textContent).toBe("No options found");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    fireEvent.mouseDown(screen.getByTestId("outside"));
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("does not open while disabled", () => {
    const onOpen = vi.fn();
    render(<ChoiceMenu options={options} selectedValue="a" onSelect={() => undefined} onOpen={onOpen} disabled />);
    fireEvent.click(screen.getByRole("button"));
    expect(onOpen).not.toHaveBeenCalled();
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("placement near the edges", () => {
  // Rectangles by element: the scrolling area, the dropdown's button and its menu.
  function layout(button: { top: number; bottom: number }) {
    const rects = new Map<string, Partial<DOMRect>>([
      ["area", { top: 0, bottom: 500, height: 500 }],
      ["BUTTON", { top: button.top, bottom: button.bottom, height: button.bottom - button.top }],
      ["UL", { top: 0, bottom: 120, height: 120 }],
    ]);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      return { left: 0, right: 100, width: 100, ...(rects.get(this.dataset.area ?? this.tagName) ?? {}) } as DOMRect;
    });
  }
  const menuAt = () => screen.getByRole("listbox").className;

  it.each([
    ["opens above a button near the scrolling area's end", { top: 440, bottom: 470 }, "bottom-full"],
    ["opens below where the menu fits", { top: 100, bottom: 130 }, "top-full"],
    ["stays below when above has no room either", { top: 100, bottom: 430 }, "top-full"],
  ])("a dropdown %s", (_, button, expected) => {
    layout(button);
    render(
      <div data-area="area" style={{ overflowY: "auto" }}>
        <ChoiceMenu options={options} selectedValue="a" onSelect={() => undefined} />
      </div>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Alpha" }));
    expect(menuAt()).toContain(expected);
    vi.restoreAllMocks();
  });

  it.each([
    [500, 756, 720, -44],
    [-120, 136, 720, 128],
    [10, 266, 720, 0],
    [-50, 850, 720, 58],
  ])("a tooltip from %i to %i in a window %i wide moves %i", (left, right, width, shift) => {
    expect(shiftInside(left, right, width)).toBe(shift);
  });

  // A tooltip 120 tall at an anchor in an area from 50 to
  // 560 (the footer below it): it goes where it is whole.
  it.each([
    ["bottom", 430, 450, "top"],
    ["bottom", 100, 120, "bottom"],
    ["top", 100, 120, "bottom"],
    ["top", 400, 420, "top"],
    ["bottom", 460, 480, "top"],
    ["top", 150, 170, "bottom"],
  ] as const)("a tooltip asked %s at %i..%i goes %s", (asked, top, bottom, side) => {
    expect(fittingSide(asked, 120, top, bottom, 50, 560)).toBe(side);
  });
});

describe("SliderRow", () => {
  it("reports every value of a drag at once, and resets through its button", () => {
    const onChange = vi.fn();
    const onReset = vi.fn();
    render(
      <SliderRow label="Volume" value={0.5} min={0} max={1} step={0.1} onChange={onChange} onReset={onReset} />,
    );
    const slider = screen.getByRole("slider", { name: "Volume" });
    for (const v of ["0.6", "0.7", "0.8"]) fireEvent.change(slider, { target: { value: v } });
    expect(onChange.mock.calls.map((c) => c[0])).toEqual([0.6, 0.7, 0.8]);
    expect(screen.getByText("0.50")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Reset Volume to default" }));
    expect(onReset).toHaveBeenCalledTimes(1);
  });
});

describe("rows", () => {
  it("dims a disabled row's title while its control stays usable", () => {
    render(
      <SettingRow title="Paste delay" disabled>
        <button type="button">Act</button>
      </SettingRow>,
    );
    expect(screen.getByTestId("setting-row-title").className).toContain("opacity-50");
    expect((screen.getByRole("button", { name: "Act" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("disables the switch while the setting is being updated", () => {
    const onChange = vi.fn();
    const { rerender } = render(<SwitchRow label="Mute" checked={false} onChange={onChange} />);
    fireEvent.click(screen.getByRole("switch", { name: "Mute" }));
    expect(onChange).toHaveBeenCalledWith(true);
    rerender(<SwitchRow label="Mute" checked={false} onChange={onChange} isUpdating />);
    expect((screen.getByRole("switch", { name: "Mute" }) as HTMLInputElement).disabled).toBe(true);
  });
});

describe("ModalDialog", () => {
  it("closes on Escape only when dismissible, and restores focus and scrolling", async () => {
    const onClose = vi.fn();
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    const { rerender } = render(
      <ModalDialog open onClose={onClose} title="Confirm" dismissible={false}>
        <button type="button">Inside</button>
      </ModalDialog>,
    );
    expect(document.body.style.overflow).toBe("hidden");
    const dialog = screen.getByRole("dialog", { name: "Confirm" });
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();

    rerender(
      <ModalDialog open onClose={onClose} title="Confirm">
        <button type="button">Inside</button>
      </ModalDialog>,
    );
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);

    rerender(
      <ModalDialog open={false} onClose={onClose} title="Confirm">
        <button type="button">Inside</button>
      </ModalDialog>,
    );
    await act(async () => undefined);
    expect(document.body.style.overflow).toBe("");
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  it("closes on a press on the backdrop but not inside the dialog", () => {
    const onClose = vi.fn();
    render(
      <ModalDialog open onClose={onClose} title="Confirm">
        <p>Body</p>
      </ModalDialog>,
    );
    fireEvent.mouseDown(screen.getByText("Body"));
    expect(onClose).not.toHaveBeenCalled();
    const backdrop = screen.getByRole("dialog").parentElement!;
    fireEvent.mouseDown(backdrop);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("ThemeSelector", () => {
  it("applies the chosen theme to the page at once, then reports it", () => {
    const onChange = vi.fn();
    render(<ThemeSelector value="system" onChange={onChange} />);
    fireEvent.click(screen.getByRole("button", { name: "System" }));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      "System",
      "Light",
      "Dark",
    ]);
    fireEvent.click(screen.getByRole("option", { name: "Dark" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(window.localStorage.getItem("vumo.theme")).toBe("dark");
    expect(onChange).toHaveBeenCalledWith("dark");
  });
});
