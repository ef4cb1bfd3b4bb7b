// Small building blocks of the views. Text from the backend is always rendered as text, never as markup.

import type { ComponentChildren } from 'preact';
import type { Notice } from '../app';

type ButtonKind = 'primary' | 'secondary' | 'danger' | 'link';

export function Button(props: {
  kind?: ButtonKind;
  small?: boolean;
  disabled?: boolean;
  type?: 'button' | 'submit';
  label?: string;
  onClick?: () => void;
  children: ComponentChildren;
  buttonRef?: { current: HTMLButtonElement | null };
}) {
  const cls = `btn ${props.kind ?? 'secondary'}${props.small ? ' small' : ''}`;
  return (
    <button
      type={props.type ?? 'button'}
      class={cls}
      disabled={props.disabled}
      aria-label={props.label}
      onClick={props.onClick}
      ref={props.buttonRef}
    >
      {props.children}
    </button>
  );
}

/** A named group of toggle buttons of which exactly one is pressed. */
export function ToggleGroup<T extends string>(props: {
  name: string;
  options: ReadonlyArray<{ value: T; label: string }>;
  value: T;
  onChange: (v: T) => void;
}) {
  return (
    <div class="toggle-group" role="group" aria-label={props.name}>
      {props.options.map((o) => (
        <button
          key={o.value}
          type="button"
          class={o.value === props.value ? 'toggle selected' : 'toggle'}
          aria-pressed={o.value === props.value ? 'true' : 'false'}
          onClick={() => props.onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

/** A notice: errors are alerts, the rest polite status messages. */
export function NoticeLine(props: { notice: Notice | null }) {
  const n = props.notice;
  if (n === null) return null;
  return n.kind === 'error'
    ? <p class="notice error" role="alert">{n.text}</p>
    : <p class="notice ok" role="status">{n.text}</p>;
}

/** A time shown as text (relative, say), with the exact moment for machines and tooltips. */
export function Time(props: { iso: string; title: string; children: ComponentChildren }) {
  return <time dateTime={props.iso} title={props.title}>{props.children}</time>;
}
