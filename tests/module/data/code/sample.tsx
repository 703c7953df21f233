// A list component with a hook, in the shape of everyday TSX code.
import React, { useState } from "react";
import { Item } from "./types";

interface Props {
  items: Item[];
  onSelect?: (item: Item) => void;
}

export const useSelection = (initial: Item | null = null) => {
  const [selected, setSelected] = useState<Item | null>(initial);
  return { selected, select: setSelected };
};

export const ItemList = ({ items, onSelect }: Props) => {
  const { selected, select } = useSelection();
  return (
    <ul className="items">
      {items.map((item) => (
        <li
          key={item.id}
          className={item === selected ? "selected" : undefined}
          onClick={() => {
            select(item);
            onSelect?.(item);
          }}
        >
          {item.label}
        </li>
      ))}
    </ul>
  );
};

export class Boundary extends React.Component<{ fallback: JSX.Element }> implements Resettable {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? this.props.fallback : <>{this.props.children}</>;
  }
}
