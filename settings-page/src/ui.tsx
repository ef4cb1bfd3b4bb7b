// Small building blocks shared by the views. Everything here renders text as
// text; nothing ever injects HTML.

import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';

/** A card: a named region with its heading. The name is set explicitly so upper-casing in CSS cannot change it. */
export function Card(props: { title: string; children: ComponentChildren }) {
  return (
    <section class="card" aria-label={props.title}>
      <h2 class="card-title" aria-label={props.title}>{props.title}</h2>
      {props.children}
    </section>
  );
}

export function Row(props: { label: string; children: ComponentChildren; mono?: boolean }) {
  return (
    <dl class="row">
      <dt class="row-label">{props.label}</dt>
      <dd class={props.mono ? 'row-value mono small' : 'row-value'}>{props.children}</dd>
    </dl>
  );
}

export function Hint(props: { children: ComponentChildren; id?: string }) {
  return <p class="hint" id={props.id}>{props.children}</p>;
}

export function ErrorHint(props: { children: ComponentChildren }) {
  return <p class="hint error-text" role="alert">{props.children}</p>;
}

export function Code(props: { children: ComponentChildren }) {
  return <code class="code">{props.children}</code>;
}

/** Text in which `back-quoted` parts are shown in code style. */
export function TextWithCode(props: { text: string }) {
  const parts = props.text.split('`');
  return <>{parts.map((p, i) => (i % 2 === 1 ? <Code key={i}>{p}</Code> : p))}</>;
}

type ButtonKind = 'primary' | 'secondary' | 'danger';

export function Button(props: {
  kind?: ButtonKind;
  small?: boolean;
  disabled?: boolean;
  type?: 'button' | 'submit';
  onClick?: () => void;
  children: ComponentChildren;
  buttonRef?: { current: HTMLButtonElement | null };
}) {
  const cls = `btn ${props.kind ?? 'secondary'}${props.small ? ' small' : ''}`;
  return (
    <button type={props.type ?? 'button'} class={cls} disabled={props.disabled} onClick={props.onClick} ref={props.buttonRef}>
      {props.children}
    </button>
  );
}

export function Buttons(props: { children: ComponentChildren }) {
  return <div class="buttons">{props.children}</div>;
}

/** A labelled on/off switch: one control whose accessible name is its label. */
export function SwitchRow(props: {
  label: string;
  hint?: ComponentChildren;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  const id = useId();
  const labelId = `${id}-label`;
  const hintId = `${id}-hint`;
  return (
    <div class="switch-row">
      <div class="switch-text">
        <label class="switch-label" id={labelId} for={id}>{props.label}</label>
        {props.hint !== undefined && <Hint id={hintId}>{props.hint}</Hint>}
      </div>
      <button
        type="button"
        id={id}
        role="switch"
        class="switch"
        aria-checked={props.checked ? 'true' : 'false'}
        aria-labelledby={labelId}
        aria-describedby={props.hint !== undefined ? hintId : undefined}
        disabled={props.disabled}
        onClick={() => props.onChange(!props.checked)}
      >
        <span class="switch-knob" aria-hidden="true" />
      </button>
    </div>
  );
}

/** A named group of toggle buttons of which exactly one is pressed. */
export function ToggleGroup<T extends string>(props: {
  name: string;
  options: ReadonlyArray<{ value: T; label: string }>;
  value: T;
  onChange: (v: T) => void;
  disabled?: boolean;
}) {
  return (
    <div class="toggle-group" role="group" aria-label={props.name}>
      {props.options.map((o) => (
        <button
          key={o.value}
          type="button"
          class={o.value === props.value ? 'toggle selected' : 'toggle'}
          aria-pressed={o.value === props.value ? 'true' : 'false'}
          disabled={props.disabled}
          onClick={() => props.onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Banner(props: { kind: 'error' | 'info' | 'warning'; children: ComponentChildren }) {
  return (
    <div class={`banner ${props.kind}`} role={props.kind === 'error' ? 'alert' : 'status'}>
      {props.children}
    </div>
  );
}

export function ErrorBanner(props: { text: string | null }) {
  return props.text !== null ? <Banner kind="error">{props.text}</Banner> : null;
}
